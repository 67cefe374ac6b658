// `demo`: a few seconds of a multichannel test signal, synthesised, rendered with an example setting.
#pragma once

#include <memory>
#include <string>

#include "tools/audio/Source.h"
#include "tools/render/Settings.h"

namespace vorlanix::tool {

inline constexpr const char* kDemoOutput = "vorlanix-demo.wav";

// Four channels of distinct tones at distinct levels: 220 Hz at -6 dBFS, 330 Hz at -12, 440 Hz at -3 and
// 660 Hz at -20, 3 seconds at 48 kHz, with short fades.
std::unique_ptr<Source> demoSignal();

// Decibel and linear gains, one channel inverted, two repetitions; written as 16-bit WAV.
RenderSettings demoSettings();

// One line that says what the demo does.
std::string demoDescription();

struct DemoRequest {
    std::string module;  // as --module gives it (empty: the default places)
    bool trace = false;
    std::string output = kDemoOutput;  // "-": standard output
};

// Renders the demo signal with the demo's settings into the request's output and prints the report.
int runDemo(const DemoRequest& request);

}  // namespace vorlanix::tool
