// libFuzzer target: any bytes as a MIDI file, then its song. A crash, an
// exception other than MidiError, a misplaced error offset, a file the
// writer does not reproduce, a song that does not survive its round trip, a
// hang (-timeout) or a memory blow-up (-rss_limit_mb) is a finding.
#include <cstdio>
#include <cstdlib>

#include "fuzz/midi_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = CheckMidiBytes(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "MIDI fault: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
