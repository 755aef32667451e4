// Writes a song as a pattern file that reads back to the same song.
#pragma once

#include <string>

#include "contract/machine_description.h"
#include "song/song.h"

// The song in the pattern format: the header with every setting, each
// pattern with a comment naming its columns and a "tempo" line before each
// row that changes tempo, then the order list with repeats as name*count.
// comment, when given, opens the file as comment lines.
// A column's heading: the initials of a label of several words ("Note
// lenght" is Nl), else its first letters, padded with spaces to the column's
// width (three for a note, two for a byte).
std::string ColumnHeading(const ParameterDescriptor& parameter);

std::string WriteSongText(const Song& song, const MachineDescription& machine,
                          const std::string& comment = "");

// A column's short name, as the comment above each pattern's rows, the
// command and the guides write it: the initials of a label of several words
// ("Note lenght" is Nl), else the label's first letters (Cu for Cutoff), as
// many as the column is wide (three for a note, two for a byte).
std::string ColumnHeading(const ParameterDescriptor& p);
