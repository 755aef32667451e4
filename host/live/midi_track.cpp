// The rows a MIDI channel's notes become. The machine has no note-off and no
// legato of its own: a note row sets its whole length, and a note that arrives
// during a sustain joins it without a new attack. So a held key plays a long
// note, and everything later (note-off, glide, a key held past the longest
// note) is a row written while the voice sustains. A note-off fades the note
// by Volume rows and hands its last 2/128 to a release read under a short
// tick of its own, so the note ends promptly whatever the song's tick.
#include "live/midi_track.h"

#include <algorithm>
#include <cmath>

#include "contract/note_byte.h"

namespace {

constexpr double kByteScale = 1.0 / 128;
constexpr double kCutoffFloor = 0.0001;   // the voice's cutoff for byte 0
constexpr double kMinAmplitude = 0.0001;  // where the voice's attack starts
constexpr double kPi = 3.141592653589793;
constexpr double kDrainShape = 0.2;  // the drain's share still closed is the raised cosine's to this power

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
    uint8_t presses = 1;
    for (const Key* k = keys_; k != keys_ + keyCount_; ++k) {
        if (k->note == note) presses = static_cast<uint8_t>(std::min(k->presses + 1, 255));
    }
    // The sounding key struck again, held or under the pedal: it attacks afresh.
    if (keyCount_ > 0 && keys_[keyCount_ - 1].note == note && note == note_) struck_ = true;
    RemoveKey(note);
    // The oldest key makes room: the newest always sounds.
    if (keyCount_ == kMaxKeys) {
        std::copy(keys_ + 1, keys_ + kMaxKeys, keys_);
        --keyCount_;
    }
    keys_[keyCount_++] = Key{note, volume, presses, false};
    pressedAt_ = frame;
    Ask(frame);
}

void MidiTrack::Ended(int64_t frame) {
    if (keyCount_ == 0) {
        releasedAll_ = true;
        releasedAt_ = frame;
    }
    Ask(frame);
}

void MidiTrack::Release(uint8_t note, int64_t frame) {
    Key* key = std::find_if(keys_, keys_ + keyCount_, [note](const Key& k) { return k.note == note; });
    if (key == keys_ + keyCount_ || key->presses == 0) return;
    // Only the last note-off of a key struck more than once lets it go.
    if (--key->presses > 0) return;
    if (pedal_) {
        // The key sounds on: it is still the channel's newest, or an older
        // one a glide returns to.
        key->pedalled = true;
        return;
    }
    RemoveKey(note);
    Ended(frame);
}

void MidiTrack::ReleaseAll(int64_t frame) {
    for (Key* k = keys_; k != keys_ + keyCount_; ++k) {
        k->presses = 0;
        k->pedalled = true;
    }
    if (pedal_) return;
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
    if (damped_) {
        row[kRowCutoff] = cutoff_;
        row[kRowResonance] = resonance_;
    }
    // The voice joins a note in its sustain; anywhere else it rises from silence.
    freshAttack_ = !(started_ && frame >= noteFrame_ + segments_.attack &&
                     frame < noteFrame_ + segments_.attack + segments_.sustain);
    damped_ = false;
    afresh_ = false;
    started_ = true;
    ending_ = false;
    endWritten_ = false;
    draining_ = false;
    noteFrame_ = frame;
    segments_ = SegmentsOf(tickSamples, ticks);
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

double MidiTrack::LevelAt(int64_t frame) const {
    if (fading_) {
        uint8_t bytes[3];
        FadeBytes(frame, bytes);
        return bytes[0];
    }
    const int64_t elapsed = frame - noteFrame_;
    if (freshAttack_ && elapsed < segments_.attack) {
        // The attack rises exponentially from the voice's lowest amplitude.
        return 128 * kMinAmplitude *
               std::pow(volume_ * kByteScale / kMinAmplitude,
                        static_cast<double>(elapsed) / std::max(segments_.attack, 1));
    }
    return volume_;
}

void MidiTrack::StartFade(int64_t frame, int32_t length, int32_t endTick, int32_t drain, uint8_t lift) {
    uint8_t bytes[3] = {volume_, resonance_, cutoff_};
    if (fading_) FadeBytes(frame, bytes);
    fadeLevel_ = LevelAt(frame);
    fadeResonance_ = bytes[1];
    fadeCutoff_ = bytes[2];
    written_[0] = static_cast<uint8_t>(std::lround(fadeLevel_));
    written_[1] = bytes[1];
    written_[2] = bytes[2];
    fadeStart_ = frame;
    fadeLength_ = std::max(length, 1);
    fadeLift_ = lift;
    drainLength_ = std::max(drain, 1);
    fading_ = true;
    draining_ = false;
    holding_ = false;
    damped_ = true;
    // An end row already written keeps its release; the fade only speeds up.
    if (endWritten_) return;
    fadeEndTick_ = endTick;
    // The release takes over where the raised cosine reaches kReleaseFrom.
    const double share = std::min(kReleaseFrom / std::max(fadeLevel_, kReleaseFrom), 1.0);
    const auto releaseAt =
        static_cast<int64_t>(std::ceil(fadeLength_ / kPi * std::acos(std::clamp(2 * share - 1, -1.0, 1.0))));
    const NoteSegments end = SegmentsOf(endTick, kEndingTicks);
    endRowFrame_ = std::max(frame, frame + releaseAt - end.attack - end.sustain);
    // A row in a rising attack would start it again: the row waits for the sustain.
    if (freshAttack_) endRowFrame_ = std::max(endRowFrame_, noteFrame_ + segments_.attack);
}

namespace {

// The raised cosine's share still standing at t of length: 1 to 0.
double FadeShare(int64_t t, int32_t length) {
    if (t >= length) return 0;
    return 0.5 * (1 + std::cos(kPi * static_cast<double>(t) / length));
}

uint8_t Between(double from, double to, double share) {
    return static_cast<uint8_t>(std::clamp<long>(std::lround(to + (from - to) * share), 0, 255));
}

}  // namespace

void MidiTrack::FadeBytes(int64_t frame, uint8_t* bytes) const {
    const double share = FadeShare(frame - fadeStart_, fadeLength_);
    bytes[0] = Between(fadeLevel_, 0, share);
    bytes[1] = Between(fadeResonance_, 0, share);
    // A quick fade lifts the cutoff a little as the note fades, late, so
    // that a low filter follows the fading input closely and rings less.
    bytes[2] = fadeLift_ == 0 ? fadeCutoff_
                              : Between(fadeCutoff_, std::min(fadeCutoff_ + fadeLift_, int{kOpenCutoff}),
                                        1 - (1 - share) * (1 - share));
}

uint8_t MidiTrack::DrainCutoff(int64_t frame) const {
    // Slowly at first, from the low cutoffs where the filter holds the most.
    return Between(drainCutoff_, kOpenCutoff,
                   std::pow(FadeShare(frame - releaseEnd_, drainLength_), kDrainShape));
}

int32_t MidiTrack::Fade(int64_t frame, const LiveTicks& ticks, uint8_t* row) {
    const int64_t attackEnd = noteFrame_ + segments_.attack;
    const int64_t sustainEnd = attackEnd + segments_.sustain;
    uint8_t bytes[3];
    FadeBytes(frame, bytes);
    if (endWritten_ && frame >= releaseStart_) {
        // The voice's release has the note now; the filter drains after it.
        fading_ = false;
        draining_ = true;
        drainCutoff_ = written_[2];
        wake_ = releaseEnd_;
        return 0;
    }
    int32_t tick = 0;
    if (!endWritten_ && frame >= endRowFrame_) {
        // The note joins itself for one end tick, at the fade's level, its
        // cutoff envelope carried on.
        WriteContinuedEnvelope(row, frame, ticks.tick);
        WriteNote(row, note_, bytes[0], kEndingTicks, 0, frame, fadeEndTick_);
        row[kRowResonance] = bytes[1];
        row[kRowCutoff] = bytes[2];
        std::copy(bytes, bytes + 3, written_);
        damped_ = true;
        ending_ = true;
        endWritten_ = true;
        releaseStart_ = frame + segments_.attack + segments_.sustain;
        releaseEnd_ = releaseStart_ + segments_.release;
        wake_ = frame + 1;
        return fadeEndTick_;
    }
    if (!endWritten_ && frame >= sustainEnd - 1) {
        // A glide's row, or a held note's, at its sustain's end: it goes on.
        WriteContinuedEnvelope(row, frame, ticks.tick);
        WriteNote(row, note_, written_[0], kHeldTicks, 0, frame, ticks.tick);
        damped_ = true;
        row[kRowResonance] = written_[1];
        row[kRowCutoff] = written_[2];
        tick = ticks.tick;
    }
    // In an attack the voice's level rises between rows: a row each sample.
    const bool rising = freshAttack_ && frame < attackEnd + 1;
    constexpr RowByte kFadeRows[3] = {kRowVolume, kRowResonance, kRowCutoff};
    for (int i = 0; i < 3; ++i) {
        if (bytes[i] != written_[i] || (rising && i == 0)) {
            row[kFadeRows[i]] = bytes[i];
            written_[i] = bytes[i];
            tick = ticks.tick;
        }
    }
    // The next frame at which a byte changes, or a row is due.
    const int64_t due =
        endWritten_ ? releaseStart_ : std::min(endRowFrame_, std::max(sustainEnd - 1, frame + 1));
    int64_t next = frame + 1;
    if (!rising) {
        while (next < due) {
            uint8_t ahead[3];
            FadeBytes(next, ahead);
            if (ahead[0] != bytes[0] || ahead[1] != bytes[1]) break;
            ++next;
        }
    }
    wake_ = std::max(std::min(next, due), frame + 1);
    return tick;
}

int32_t MidiTrack::Drain(int64_t frame, const LiveTicks& ticks, uint8_t* row) {
    if (frame < releaseEnd_) {
        wake_ = std::min(wake_, releaseEnd_);
        return 0;
    }
    int32_t tick = 0;
    const uint8_t cutoff = DrainCutoff(frame);
    if (cutoff != written_[2]) {
        row[kRowCutoff] = cutoff;
        written_[2] = cutoff;
        tick = ticks.tick;
    }
    if (frame - releaseEnd_ >= drainLength_) {
        draining_ = false;
        return tick;
    }
    int64_t next = frame + 1;
    while (next - releaseEnd_ < drainLength_ && DrainCutoff(next) == cutoff) ++next;
    wake_ = std::min(wake_, next);
    return tick;
}

int32_t MidiTrack::Update(int64_t frame, const LiveTicks& ticks, uint8_t* row) {
    wake_ = kNever;
    const int64_t attackEnd = noteFrame_ + segments_.attack;
    const int64_t sustainEnd = attackEnd + segments_.sustain;
    const bool sustaining = started_ && !ending_ && frame < sustainEnd;

    if (quieten_) {
        quieten_ = false;
        releasedAll_ = false;
        struck_ = false;
        if ((holding_ && sustaining) || fading_) {
            StartFade(frame, ticks.quietFade, ticks.quietEnd, ticks.quietDrain, kQuietLift);
            afresh_ = true;
        }
        holding_ = false;
    }
    if (struck_) {
        // The sounding key struck again: a quick fade, then a fresh attack.
        struck_ = false;
        if (holding_ && sustaining && !fading_) {
            StartFade(frame, ticks.quietFade, ticks.quietEnd, ticks.quietDrain, kQuietLift);
            afresh_ = true;
            releasedAll_ = false;
        }
    }
    if (!fading_ && holding_ && sustaining && keyCount_ == 0) {
        // Note-off: the note fades from wherever it stands.
        StartFade(frame, ticks.fade, ticks.end, ticks.drain, 0);
        afresh_ = true;
    }
    if (fading_) {
        const int32_t tick = Fade(frame, ticks, row);
        releasedAll_ = false;
        return tick;
    }
    if (ending_) {
        // A faded note's end row plays out; a key pressed since waits for
        // the voice's release and attacks afresh there.
        int32_t tick = draining_ ? Drain(frame, ticks, row) : 0;
        releasedAll_ = false;
        if (keyCount_ == 0) return tick;
        if (frame < releaseEnd_) {
            wake_ = std::min(wake_, releaseEnd_);
            return tick;
        }
        afresh_ = true;
    }
    if (started_ && !ending_ && frame < attackEnd) {
        // A row during an attack would start a new one: wait for the sustain.
        wake_ = attackEnd;
        return 0;
    }

    // Every key let go, then a key pressed, before this frame: a new note
    // after a note-off, not a legato one; after a gap it attacks afresh.
    if (releasedAll_ && keyCount_ > 0) {
        holding_ = false;
        afresh_ = afresh_ || pressedAt_ > releasedAt_;
    }
    releasedAll_ = false;

    if (keyCount_ == 0) {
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
    } else if (afresh_ && sustaining) {
        // Cannot happen after a fade (the voice has left its sustain); kept
        // for a key let go and pressed within one frame's Update.
        StartFade(frame, ticks.quietFade, ticks.quietEnd, ticks.quietDrain, kQuietLift);
        return Fade(frame, ticks, row);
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
    wake_ = std::min(wake_, std::max(noteFrame_ + segments_.attack + segments_.sustain - 1, frame + 1));
    return wrote ? tickSamples : 0;
}
