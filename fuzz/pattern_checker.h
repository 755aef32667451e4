// Reads any text as a pattern file and checks that the reader either gives a
// song the player can rely on or a PatternError that points into the text.
// Shared by the fuzz target and the regression test that replays its corpus.
#pragma once

#include <string>
#include <string_view>

// An empty string when the reader behaved, else what went wrong. Any other
// exception than PatternError passes through to the caller.
std::string CheckPatternText(std::string_view text);
