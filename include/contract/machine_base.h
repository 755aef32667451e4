// The host-facing machine class: nineteen virtual operations in a fixed order,
// each with a default, then five pointers the host reads and writes through.
// The unnamed operations of the table are the host's to call; the names of
// Operation5 and the like only hold their place.
#pragma once

#include <cstdint>

#include "contract/timing_info.h"

class HostServices;
// A machine defines its own rows: TrackValues holds one byte per track
// parameter in the description's order, nothing between them, and the host
// writes it as bytes. GlobalValues likewise, one byte per global parameter.
struct TrackValues;
struct GlobalValues;

class MachineBase {
public:
    virtual ~MachineBase() {}
    virtual void Initialize(int32_t /*unused*/) {}
    virtual void OnTick() {}
    // Renders count samples into buffer; false when nothing sounded, in which
    // case buffer is left untouched.
    virtual bool Render(float* /*buffer*/, int32_t /*count*/, int32_t /*unused*/) { return false; }
    virtual bool Operation5(int32_t, int32_t, int32_t, int32_t) { return false; }
    virtual void Silence() {}
    virtual void Operation7(int32_t) {}
    virtual void Operation8() {}
    virtual void Operation9(int32_t) {}
    virtual void SetTrackCount(int32_t /*count*/) {}
    virtual void Operation11(int32_t) {}
    virtual bool Operation12(int32_t) { return false; }
    virtual void Operation13(int32_t, int32_t, int32_t) {}
    virtual void Operation14(int32_t) {}
    // Display text for a parameter value; null when there is none.
    virtual const char* ValueText(int32_t /*param*/, int32_t /*value*/) { return nullptr; }
    virtual int32_t Operation16() { return 0; }
    virtual bool Operation17(int32_t, int32_t, int32_t) { return false; }
    virtual void Operation18() {}
    virtual int32_t Operation19(int32_t) { return -1; }

    GlobalValues* globalValues = nullptr;
    TrackValues* trackValues = nullptr;  // row i at trackValues + i
    int32_t* attributeValues = nullptr;  // one per attribute, in the description's order
    TimingInfo* timing = nullptr;        // set by the host after creation
    HostServices* host = nullptr;        // set by the host after creation
};
