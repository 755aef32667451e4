// What the entry points share: the two record slots, the machine, and the
// guard that turns a thrown error into an error record.
#pragma once

#include <emscripten/emscripten.h>

#include <cstdint>
#include <functional>

#include "engine/module_loader.h"
#include "web/exchange.h"

#define OCTOBASS_WEB_EXPORT extern "C" EMSCRIPTEN_KEEPALIVE

// The record the page fills before a call, and the one it reads after.
Record& Input();
Record& Output();

// The machine linked into the engine.
const MachineModule& Module();

// Runs call with the output cleared. Returns 0, or 1 with the output holding
// an error record: a kind word (1 pattern file, 2 MIDI file, 3 other), for a
// pattern file the line and column, for a MIDI file the byte offset, then the
// message as the command prints it, and for a file its name and the message
// alone.
int32_t Guarded(const std::function<void()>& call);
