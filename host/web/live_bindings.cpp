// The live player's entry points, for the page's audio worklet. Calls made
// while playing take and give plain numbers and allocate nothing.
#include "engine/player.h"
#include "web/calls.h"
#include "web/exchange.h"
#include "web/live_player.h"

// Input: song. Answers whether the live player would take it (an error record if not).
OCTOBASS_WEB_EXPORT int32_t octobass_check_song() {
    return Guarded([] {
        RecordReader in(Input());
        CheckedSong(DecodeSong(in), Module().Description(), Tail{});
    });
}

// The live player of the audio worklet. Frames are doubles here: whole
// numbers well within 2^53, without 64-bit integers crossing into JavaScript.
OCTOBASS_WEB_EXPORT LivePlayer* octobass_live_create(int32_t sampleRate) {
    LivePlayer* player = nullptr;
    Guarded([&] { player = new LivePlayer(Module(), sampleRate); });
    return player;
}
OCTOBASS_WEB_EXPORT void octobass_live_destroy(LivePlayer* player) { delete player; }
// Input: song.
OCTOBASS_WEB_EXPORT int32_t octobass_live_set_song(LivePlayer* player) {
    return Guarded([&] {
        RecordReader in(Input());
        player->SetSong(DecodeSong(in));
    });
}
// Input: the row's bytes.
OCTOBASS_WEB_EXPORT int32_t octobass_live_edit_row(LivePlayer* player, int32_t pattern, int32_t tick,
                                                   int32_t track) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(Input().bytes.data());
    return player->EditRow(pattern, tick, track, bytes, static_cast<int32_t>(Input().bytes.size())) ? 0 : 1;
}
OCTOBASS_WEB_EXPORT void octobass_live_play(LivePlayer* player, int32_t orderPosition, int32_t tick,
                                            int32_t loopPattern) {
    player->Play(orderPosition, tick, loopPattern != 0);
}
OCTOBASS_WEB_EXPORT void octobass_live_stop(LivePlayer* player) { player->Stop(); }
OCTOBASS_WEB_EXPORT int32_t octobass_live_set_tempo(LivePlayer* player, int32_t beatsPerMinute) {
    return player->SetTempo(beatsPerMinute) ? 0 : 1;
}
OCTOBASS_WEB_EXPORT void octobass_live_set_silent(LivePlayer* player, int32_t track, int32_t silent) {
    player->SetSilent(track, silent != 0);
}
OCTOBASS_WEB_EXPORT void octobass_live_note_on(LivePlayer* player, int32_t track, int32_t key,
                                               int32_t velocity, double frame) {
    player->NoteOn(track, key, velocity, static_cast<int64_t>(frame));
}
OCTOBASS_WEB_EXPORT void octobass_live_note_off(LivePlayer* player, int32_t track, int32_t key,
                                                double frame) {
    player->NoteOff(track, key, static_cast<int64_t>(frame));
}
OCTOBASS_WEB_EXPORT void octobass_live_control(LivePlayer* player, int32_t track, int32_t controller,
                                               int32_t value, double frame) {
    player->ControlChange(track, controller, value, static_cast<int64_t>(frame));
}
// Renders frames in full scale; the samples are at the returned address.
OCTOBASS_WEB_EXPORT const float* octobass_live_render(LivePlayer* player, int32_t frames) {
    player->Render(frames);
    return player->Output();
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_playing(const LivePlayer* player) {
    return player->Playing() ? 1 : 0;
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_order_position(const LivePlayer* player) {
    return player->OrderPosition();
}
OCTOBASS_WEB_EXPORT int32_t octobass_live_pattern(const LivePlayer* player) { return player->PatternIndex(); }
OCTOBASS_WEB_EXPORT int32_t octobass_live_tick(const LivePlayer* player) { return player->Tick(); }
OCTOBASS_WEB_EXPORT double octobass_live_played_frames(const LivePlayer* player) {
    return static_cast<double>(player->PlayedFrames());
}
OCTOBASS_WEB_EXPORT double octobass_live_frame(const LivePlayer* player) {
    return static_cast<double>(player->Frame());
}
OCTOBASS_WEB_EXPORT double octobass_live_play_frame(const LivePlayer* player) {
    return static_cast<double>(player->PlayFrame());
}
