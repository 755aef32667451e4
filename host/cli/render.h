// One render of a song into one audio file, shared by the single render, the
// stems and the batch: the file appears whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/audio_file.h"
#include "engine/module_loader.h"
#include "song/song.h"

struct RenderOptions {
    SampleFormat format = SampleFormat::kFloat;
    bool formatGiven = false;  // else each file's type picks its default
    double tailSeconds = 0.5;
};

struct RenderReport {
    std::string path;
    FileType fileType = FileType::kWav;
    SampleFormat format = SampleFormat::kFloat;
    int32_t sampleRate = 0;
    int64_t frames = 0;
    double peakDbfs = 0;
    int64_t clipped = 0;
    bool stopped = false;  // stop was raised: nothing written
};

// Renders song into outputPath. Throws AudioFileError (also for a song longer
// than the file can count, before writing) and PlayError. With progress, a
// terminal shows how far it got.
RenderReport RenderToFile(const MachineModule& module, const Song& song, const std::string& outputPath,
                          const RenderOptions& options, const std::atomic<bool>* stop, bool progress);
// What the command prints after a render: "Wrote ...", length, peak, clipping.
std::string DescribeRender(const RenderReport& report);
