// Levels of a render, per input channel and per output, and the table that shows them after every render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/render/Settings.h"

namespace vorlanix::tool {

// Peak and RMS of one signal, on samples normalised to full scale (1.0 = 0 dBFS).
class Level {
public:
    void add(double sample)
    {
        const double magnitude = sample < 0 ? -sample : sample;
        if (magnitude > peak_) peak_ = magnitude;
        sumOfSquares_ += sample * sample;
        ++count_;
    }
    // The same for `count` samples at once, each times `scale`, in vectorised loops (Report.cpp has them
    // for the pins' sample types).
    template <class Sample>
    void add(const Sample* samples, std::size_t count, double scale);
    // The same, each sample times `scale` also stored into `widened` as it is measured (float, 32-bit and
    // 16-bit samples): one pass where widening and measuring would take two.
    template <class Sample>
    void addWidening(const Sample* samples, std::size_t count, double scale, double* widened);
    // The sums of `count` samples measured elsewhere: their largest magnitude and their sum of squares.
    void add(double peak, double squares, std::int64_t count)
    {
        if (peak > peak_) peak_ = peak;
        sumOfSquares_ += squares;
        count_ += count;
    }
    double peakDb() const;
    double rmsDb() const;

private:
    double peak_ = 0.0;
    double sumOfSquares_ = 0.0;
    std::int64_t count_ = 0;
};

// The loops that measure a run of samples for Level::add: those chosen for this processor (with AVX-512
// or AVX2 where it has them), the AVX2 loops where it has them, or the SSE2 loops, which every x86-64
// processor runs; all give the same sums to the bit. The peak starts from `peak`; `widened`, if given,
// receives every sample as measured, as Level::addWidening stores it.
enum class LevelLoops { Chosen, Avx2, Sse2 };
struct LevelSums {
    double peak;
    double squares;
};
template <class Sample>
LevelSums measureLevels(const Sample* samples, std::size_t count, double scale, double peak, LevelLoops loops,
                        double* widened = nullptr);

struct RenderReport {
    std::string input;
    std::string output;
    int channels = 0;
    int repetitions = 1;
    int sampleRate = 0;
    std::int64_t frames = 0;
    PinEncoding pins = PinEncoding::Native;
    int block = 0;
    std::string outputFormat;            // e.g. "WAV pcm16"
    std::vector<std::string> pinNames;   // of every output, as the effect names them
    std::vector<Level> before;           // per input channel
    std::vector<Level> after;            // per output pin, as written (after clipping and rounding)
    std::vector<std::int64_t> clipped;   // per output pin: values clipped at full scale
};

void printReport(std::ostream& out, const RenderReport& report);

// "-6.0" or "-inf", for levels in dBFS.
std::string formatDb(double db);

}  // namespace vorlanix::tool
