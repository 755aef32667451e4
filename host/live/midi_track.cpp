// The rows a MIDI channel's notes become. The machine has no note-off and no
// legato of its own: a note row sets its whole length, and a note that arrives
// during a sustain joins it without a new attack. So a held key plays a long
// note, and everything later (note-off, glide, a key held past the longest
// note) is a joining row written while the voice sustains. A note-off's row is
// read under a short tick of its own, so the note ends within it whatever the
// song's tick.
#include "live/midi_track.h"

#include <algorithm>
#include <cmath>

#include "contract/note_byte.h"

namespace {

constexpr double kByteScale = 1.0 / 128;
constexpr double kCutoffFloor = 0.0001;  // the voice's cutoff for byte 0

// The voice's decay length for a Decay byte: (decay + 1) sixteenths of a tick.
int32_t DecaySamples(uint8_t decay, int32_t tickSamples) {
    return static_cast<int32_t>((int64_t{decay} + 1) * tickSamples >> 4);
}

}  // namespace

NoteSegments SegmentsOf(int32_t tickSamples, int32_t noteTicks) {
    NoteSegments s;
    s.attack = static_cast<int32_t>(tickSamples * static_cast<double>(0.1f));
    s.release = static_cast<int32_t>(tickSamples * static_cast<double>(0.2f));
    const int64_t sustain = int64_t{noteTicks} * tickSamples - s.attack - s.release;
    s.sustain = static_cast<int32_t>(std::clamp<int64_t>(sustain, 0, std::numeric_limits<int32_t>::max()));
    return s;
}

uint8_t VolumeFromVelocity(int velocity) {
    return static_cast<uint8_t>(std::clamp((velocity * 128 + 63) / 127, 1, 128));
}

uint8_t ByteFromController(int value) {
    return static_cast<uint8_t>(std::clamp((value * 128 + 63) / 127, 0, 128));
}

std::optional<uint8_t> NoteByteOfKey(int key) {
    if (key < 0 || key > 127) return std::nullopt;
    const int octave = std::min(key / kSemitonesPerOctave, kNoteOctaves - 1);
    return MakeNoteByte(octave, key % kSemitonesPerOctave + 1);
}

void MidiTrack::Reset(uint8_t cutoff, uint8_t resonance, uint8_t envmod, uint8_t decay, int32_t tickSamples) {
    *this = MidiTrack();
    cutoff_ = cutoff;
    resonance_ = resonance;
    SetEnvmod(envmod);
    SetDecay(decay, tickSamples);
}

void MidiTrack::SetDecay(uint8_t decay, int32_t tickSamples) {
    decay_ = decay;
    machineDecaySamples_ = DecaySamples(decay, tickSamples);
}

void MidiTrack::RemoveKey(uint8_t note) {
    const auto end =
        std::remove_if(keys_, keys_ + keyCount_, [note](const Key& k) { return k.note == note; });
    keyCount_ = static_cast<int>(end - keys_);
}

void MidiTrack::Ask(int64_t frame) { wake_ = std::min(wake_, frame); }

void MidiTrack::Press(uint8_t note, uint8_t volume, int64_t frame) {
    RemoveKey(note);
    // The oldest key makes room: the newest always sounds.
    if (keyCount_ == kMaxKeys) {
        std::copy(keys_ + 1, keys_ + kMaxKeys, keys_);
        --keyCount_;
    }
    keys_[keyCount_++] = Key{note, volume, false};
    Ask(frame);
}

void MidiTrack::Ended(int64_t frame) {
    if (keyCount_ == 0) releasedAll_ = true;
    Ask(frame);
}

void MidiTrack::Release(uint8_t note, int64_t frame) {
    if (pedal_) {
        // The key sounds on: it is still the channel's newest, or an older
        // one a glide returns to.
        for (Key* k = keys_; k != keys_ + keyCount_; ++k)
            if (k->note == note) k->pedalled = true;
        return;
    }
    RemoveKey(note);
    Ended(frame);
}

void MidiTrack::ReleaseAll(int64_t frame) {
    if (pedal_) {
        for (Key* k = keys_; k != keys_ + keyCount_; ++k) k->pedalled = true;
        return;
    }
    keyCount_ = 0;
    Ended(frame);
}

void MidiTrack::Pedal(bool down, int64_t frame) {
    if (down == pedal_) return;
    pedal_ = down;
    if (down) return;
    const auto end = std::remove_if(keys_, keys_ + keyCount_, [](const Key& k) { return k.pedalled; });
    if (end == keys_ + keyCount_) return;
    keyCount_ = static_cast<int>(end - keys_);
    Ended(frame);
}

void MidiTrack::Quieten(int64_t frame) {
    quieten_ = true;
    keyCount_ = 0;
    Ended(frame);
}

void MidiTrack::WriteNote(uint8_t* row, uint8_t note, uint8_t volume, uint8_t ticks, uint8_t slide,
                          int64_t frame, int32_t tickSamples) {
    row[kRowNote] = note;
    row[kRowVolume] = volume;
    row[kRowLength] = ticks;
    row[kRowSlide] = slide;
    if (damped_) row[kRowResonance] = resonance_;
    damped_ = false;
    dampPending_ = false;
    started_ = true;
    ending_ = false;
    noteFrame_ = frame;
    segments_ = SegmentsOf(tickSamples, ticks);
}

void MidiTrack::WriteEnding(uint8_t* row, uint8_t volume, int64_t frame, int32_t tickSamples,
                            int32_t songTickSamples) {
    WriteContinuedEnvelope(row, frame, songTickSamples);
    WriteNote(row, note_, volume, kEndingTicks, 0, frame, tickSamples);
    volume_ = volume;
    holding_ = false;
    ending_ = true;
    dampPending_ = true;
    dampFrame_ = frame + segments_.attack + segments_.sustain;
    wake_ = dampFrame_;
}

void MidiTrack::WriteNoteEnvelope(uint8_t* row, int32_t tickSamples) {
    row[kRowEnvmod] = envmod_;
    row[kRowDecay] = decay_;
    machineEnvmod_ = envmod_;
    machineDecaySamples_ = DecaySamples(decay_, tickSamples);
}

void MidiTrack::WriteContinuedEnvelope(uint8_t* row, int64_t frame, int32_t tickSamples) {
    // The envelope falls from peak to the cutoff in machineDecaySamples_,
    // exponentially, from the last note row on.
    const double rest = std::min(kCutoffFloor + cutoff_ * kByteScale, 1.0);
    const double peak = std::min(rest + machineEnvmod_ * kByteScale, 1.0);
    const int64_t elapsed = frame - noteFrame_;
    double level = rest;
    if (peak > rest && elapsed < machineDecaySamples_) {
        level = peak * std::pow(rest / peak, static_cast<double>(elapsed) / machineDecaySamples_);
    }
    const auto depth = static_cast<uint8_t>(std::clamp<long>(std::lround((level - rest) * 128), 0, 128));
    row[kRowEnvmod] = depth;
    machineEnvmod_ = depth;
    if (depth == 0) return;  // at rest: the decay does not matter
    const double left = static_cast<double>(machineDecaySamples_ - elapsed);
    const auto decay =
        static_cast<uint8_t>(std::clamp<long>(std::lround(left * 16 / tickSamples) - 1, 0, 128));
    row[kRowDecay] = decay;
    machineDecaySamples_ = DecaySamples(decay, tickSamples);
}

int32_t MidiTrack::Update(int64_t frame, const LiveTicks& ticks, uint8_t* row) {
    wake_ = kNever;
    const int64_t attackEnd = noteFrame_ + segments_.attack;
    const int64_t sustainEnd = attackEnd + segments_.sustain;
    const int64_t noteEnd = sustainEnd + segments_.release;
    const bool sounding = started_ && frame < noteEnd;
    if (quieten_) {
        quieten_ = false;
        releasedAll_ = false;
        holding_ = false;
        if (!sounding || (ending_ && noteEnd - frame <= ticks.quiet)) return 0;
        // A sustaining note joins the row and ramps down from its level; in
        // an attack or a release the row restarts the note from the voice's
        // lowest amplitude, so it rises no higher than the lowest volume.
        const bool joins = frame >= attackEnd && frame < sustainEnd;
        WriteEnding(row, joins ? volume_ : kQuietVolume, frame, ticks.quiet, ticks.tick);
        return ticks.quiet;
    }

    // Every key let go, then a key pressed, before this frame: a new note
    // after a note-off, not a legato one.
    if (releasedAll_ && keyCount_ > 0) holding_ = false;
    releasedAll_ = false;
    if (ending_ && sounding) {
        // A note-off's row plays out; a key pressed since waits for the
        // note's end and attacks afresh there.
        bool wrote = false;
        if (dampPending_ && frame >= dampFrame_) {
            row[kRowResonance] = 0;
            dampPending_ = false;
            damped_ = true;
            wrote = true;
        }
        if (keyCount_ > 0) wake_ = noteEnd;
        if (dampPending_) wake_ = std::min(wake_, dampFrame_);
        return wrote ? ticks.tick : 0;
    }
    if (started_ && frame < attackEnd) {
        // A row during an attack would start a new one: wait for the sustain.
        wake_ = attackEnd;
        return 0;
    }
    const bool sustaining = started_ && frame < sustainEnd;

    if (keyCount_ == 0) {
        if (holding_ && sustaining) {
            // Note-off: the note joins itself for one release tick and so
            // ends that tick from now, its release in the tick's last fifth.
            WriteEnding(row, volume_, frame, ticks.release, ticks.tick);
            return ticks.release;
        }
        // A glide under way ends by itself one tick after it began.
        holding_ = false;
        return 0;
    }

    const int32_t tickSamples = ticks.tick;
    const Key key = keys_[keyCount_ - 1];
    bool wrote = false;
    if (holding_ && sustaining) {
        if (key.note != note_) {
            // Legato: the sounding note joins itself and glides to the new
            // one over its sustain; the new note's envelope starts here.
            WriteNote(row, note_, key.volume, kEndingTicks, key.note, frame, tickSamples);
            WriteNoteEnvelope(row, tickSamples);
            note_ = key.note;
            volume_ = key.volume;
            wrote = true;
        } else if (frame >= sustainEnd - 1) {
            // A glide at its end, or a held note near the end of its
            // longest length: the note goes on, held again.
            WriteContinuedEnvelope(row, frame, tickSamples);
            WriteNote(row, note_, volume_, kHeldTicks, 0, frame, tickSamples);
            wrote = true;
        }
    } else {
        // A new note. A voice still sustaining (notes that run into each
        // other: a key let go and another pressed at the same frame) takes
        // it without an attack, as the machine joins any note.
        WriteNote(row, key.note, key.volume, kHeldTicks, 0, frame, tickSamples);
        WriteNoteEnvelope(row, tickSamples);
        note_ = key.note;
        volume_ = key.volume;
        holding_ = true;
        wrote = true;
    }
    wake_ = std::max(noteFrame_ + segments_.attack + segments_.sustain - 1, frame + 1);
    return wrote ? tickSamples : 0;
}
