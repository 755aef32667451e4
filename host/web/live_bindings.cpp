// The live player's entry points, for the page's audio worklet. Calls made
// while playing take and give plain numbers and allocate nothing.
#include "engine/player.h"
#include "web/calls.h"
#include "web/exchange.h"
#include "web/worklet_player.h"

// Input: song. Answers whether the live player would take it (an error record if not).
OCTOBASS_WEB_EXPORT int32_t octobass_check_song() {
    // Decodes the input and checks it as the live player would, keeping nothing. A throw from
    // decoding or from CheckedSong becomes Guarded's error record and a return of 1.
    return Guarded([] {
        RecordReader in(Input());
        CheckedSong(DecodeSong(in), Module().Description(), Tail{});
    });
}

// The live player of the audio worklet. Frames are doubles here: whole
// numbers well within 2^53, without 64-bit integers crossing into JavaScript.
// Anything else (negative, not a number, too large) means the next frame.
namespace {
int64_t FrameOf(double frame) {
    constexpr double kLargest = 9007199254740992.0;  // 2^53
    return frame >= 0 && frame < kLargest ? static_cast<int64_t>(frame) : -1;
}
}  // namespace

// Returns null when construction throws, for example on a sample rate below 1, with the output
// holding the error record. The page owns the pointer and hands it back through
// octobass_live_destroy.
OCTOBASS_WEB_EXPORT WorkletPlayer* octobass_live_create(int32_t sampleRate) {
    WorkletPlayer* player = nullptr;
    Guarded([&] { player = new WorkletPlayer(Module(), sampleRate); });
    return player;
}
OCTOBASS_WEB_EXPORT void octobass_live_destroy(WorkletPlayer* player) { delete player; }
// Input: song.
OCTOBASS_WEB_EXPORT int32_t octobass_live_set_song(WorkletPlayer* player) {
    // CheckedSong throws before the player takes the song, so a rejected song leaves the current
    // one playing.
    return Guarded([&] {
        RecordReader in(Input());
        player->SetSong(DecodeSong(in));
    });
}
// Input: the row's bytes.
OCTOBASS_WEB_EXPORT int32_t octobass_live_edit_row(WorkletPlayer* player, int32_t pattern, int32_t tick,
                                                   int32_t track) {
    // Not guarded: the input record's bytes are used as they stand, with their length. EditRow
    // answers false, and so the call returns 1, when the pattern, tick, track or length names no
    // row.
    const auto* bytes = reinterpret_cast<const uint8_t*>(Input().bytes.data());
    return player->EditRow(pattern, tick, track, bytes, static_cast<int32_t>(Input().bytes.size())) ? 0 : 1;
}
OCTOBASS_WEB_EXPORT void octobass_live_play(WorkletPlayer* player, int32_t orderPosition, int32_t tick,
                                            int32_t loopPattern) {
    // Any nonzero loopPattern loops the pattern. Play also re-initializes the machine and silences
    // the live voices.
    player->Play(orderPosition, tick, loopPattern != 0);
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_queue_pattern(WorkletPlayer* player, int32_t pattern) {
    // Returns 1 when the song is not playing or the index is past the song's patterns.
    return player->QueuePattern(pattern) ? 0 : 1;
}
OCTOBASS_WEB_EXPORT void octobass_live_stop(WorkletPlayer* player) { player->Stop(); }
// gain: the linear factor, as octobass_render_scaled takes it.
OCTOBASS_WEB_EXPORT void octobass_live_set_gain(WorkletPlayer* player, double gain) { player->SetGain(gain); }
OCTOBASS_WEB_EXPORT int32_t octobass_live_set_tempo(WorkletPlayer* player, int32_t beatsPerMinute) {
    // The player takes tempos from kLowestTempo to kHighestTempo, and only when its clock accepts
    // them; otherwise this returns 1.
    return player->SetTempo(beatsPerMinute) ? 0 : 1;
}
OCTOBASS_WEB_EXPORT void octobass_live_set_silent(WorkletPlayer* player, int32_t track, int32_t silent) {
    player->SetSilent(track, silent != 0);
}
OCTOBASS_WEB_EXPORT void octobass_live_note_on(WorkletPlayer* player, int32_t track, int32_t key,
                                               int32_t velocity, double frame) {
    // Live events are held in frame order and delivered during render. An out-of-range track or
    // data byte is dropped without an answer.
    player->NoteOn(track, key, velocity, FrameOf(frame));
}
OCTOBASS_WEB_EXPORT void octobass_live_note_off(WorkletPlayer* player, int32_t track, int32_t key,
                                                double frame) {
    player->NoteOff(track, key, FrameOf(frame));
}
OCTOBASS_WEB_EXPORT void octobass_live_control(WorkletPlayer* player, int32_t track, int32_t controller,
                                               int32_t value, double frame) {
    player->ControlChange(track, controller, value, FrameOf(frame));
}
OCTOBASS_WEB_EXPORT void octobass_live_program(WorkletPlayer* player, int32_t track, int32_t program,
                                               double frame) {
    player->ProgramChange(track, program, FrameOf(frame));
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_set_parameter(WorkletPlayer* player, int32_t track, int32_t column,
                                                        int32_t value, double frame) {
    // Returns 1 when the track, the column or the value lies outside what the machine's
    // description allows.
    return player->SetParameter(track, column, value, FrameOf(frame)) ? 0 : 1;
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_set_attribute(WorkletPlayer* player, int32_t attribute,
                                                        int32_t value, double frame) {
    return player->SetAttribute(attribute, value, FrameOf(frame)) ? 0 : 1;
}
// Renders frames in full scale; the samples are at the returned address.
OCTOBASS_WEB_EXPORT const float* octobass_live_render(WorkletPlayer* player, int32_t frames) {
    // The address is the player's own output buffer, read after each call. frames is clamped to
    // 0..kMaxFrames, so only that many samples are fresh.
    player->Render(frames);
    return player->Output();
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_playing(const WorkletPlayer* player) {
    return player->Playing() ? 1 : 0;
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_order_position(const WorkletPlayer* player) {
    return player->OrderPosition();
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_pattern(const WorkletPlayer* player) {
    return player->PatternIndex();
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_tick(const WorkletPlayer* player) { return player->Tick(); }
OCTOBASS_WEB_EXPORT int32_t octobass_live_queued(const WorkletPlayer* player) {
    return player->QueuedPattern();
}
OCTOBASS_WEB_EXPORT double octobass_live_row_frame(const WorkletPlayer* player) {
    // 64-bit frame counts cross to JavaScript as doubles, which stay exact below 2^53.
    return static_cast<double>(player->RowFrame());
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_ahead(const WorkletPlayer* player) { return player->AheadFrames(); }
OCTOBASS_WEB_EXPORT double octobass_live_played_frames(const WorkletPlayer* player) {
    return static_cast<double>(player->PlayedFrames());
}
OCTOBASS_WEB_EXPORT double octobass_live_frame(const WorkletPlayer* player) {
    return static_cast<double>(player->Frame());
}
OCTOBASS_WEB_EXPORT double octobass_live_play_frame(const WorkletPlayer* player) {
    return static_cast<double>(player->PlayFrame());
}
