// Level 9: a host that breaks the contract of Process (before preparation, after its end, null arrays or
// null pins, blocks longer than prepared or of a negative length) finds the module still standing: a
// crash or an access outside any pin buffer is the finding, whatever Process returns. And how long
// Process takes against the real-time budget of a block at sample rates from 44.1 to 192 kHz (a warning).
#include <algorithm>
#include <chrono>

#include "validate/Check.h"
#include "validate/checks/Prepared.h"

namespace vorlanix::validate {

namespace {

// Takes one instance through the states in which Process is out of order. The same pins serve all
// three calls, so only the state of the instance differs between them.
void unprepared(Session& session)
{
    Prepared prepared = prepareInstance(session, 512, false);
    if (!prepared) return;
    PinSet pins(prepared.shape());
    pins.fillInputs(session.options().seed);
    pins.process(*prepared.instance, pins.describe() + ", before PrepareProcessing");
    prepared.instance->call<void>("PrepareProcessing", kSlotPrepareProcessing);
    prepared.instance->call<void>("EndProcessing", kSlotEndProcessing);
    pins.process(*prepared.instance, pins.describe() + ", after EndProcessing");
    // No PrepareProcessing comes in between, so the module is asked to end what has already ended.
    prepared.instance->call<void>("EndProcessing, a second time", kSlotEndProcessing);
    pins.process(*prepared.instance, pins.describe() + ", after a second EndProcessing");
}

// The instance is properly prepared here, which leaves the null pointers as the only breach. The
// first three calls go straight to the slot because they pass null in place of an array that a
// PinSet would supply.
void nullArrays(Session& session)
{
    Prepared prepared = prepareInstance(session);
    if (!prepared) return;
    Instance& instance = *prepared.instance;
    PinSet pins(prepared.shape());
    pins.fillInputs(session.options().seed);
    instance.call<std::int32_t>("Process(null, null)", kSlotProcess, static_cast<PinFormat**>(nullptr),
                                static_cast<PinFormat**>(nullptr), std::int32_t{0});
    // With one side valid, a module that tests just one of the two pointers still meets the null
    // in the other order.
    instance.call<std::int32_t>("Process(null inputs, " + pins.describe() + ")", kSlotProcess,
                                static_cast<PinFormat**>(nullptr), pins.outputs(), std::int32_t{0});
    instance.call<std::int32_t>("Process(" + pins.describe() + ", null outputs)", kSlotProcess, pins.inputs(),
                                static_cast<PinFormat**>(nullptr), std::int32_t{0});
    // Arrays whose every entry is null.
    PinSetShape none = prepared.shape();
    // The arrays themselves stay valid and their entries become null, so a test of the array
    // pointers alone does not catch this case.
    PinSet holes(none);
    for (int pin = 0; pin < none.inputs; ++pin) holes.inputs()[pin] = nullptr;
    for (int pin = 0; pin < none.outputs; ++pin) holes.outputs()[pin] = nullptr;
    holes.process(instance, "arrays of null pin records");
}

// The instance stays prepared for `block` throughout, while each call brings pins of another
// length.
void longerBlocks(Session& session)
{
    Prepared prepared = prepareInstance(session);
    if (!prepared) return;
    const std::int32_t block = prepared.instance->blockLength;
    // For a block of 512 these are 513, 2048 and 32768 samples: one sample too many shows an
    // off-by-one, the larger ones an internal buffer sized for the prepared block.
    for (const std::int32_t samples : {block + 1, 4 * block, 64 * block}) {
        PinSet pins(prepared.shape(samples));
        pins.fillInputs(session.options().seed);
        pins.process(*prepared.instance, pins.describe() + ", prepared for " + std::to_string(block));
    }
    // The capacity is set apart from the sample count, so the pins have the room of a normal block
    // while announcing -1. A module that takes the count as unsigned would see a huge length.
    PinSetShape negative = prepared.shape();
    negative.samples = -1;
    negative.capacity = block;
    PinSet pins(negative);
    pins.fillInputs(session.options().seed);
    pins.process(*prepared.instance, "pins of sample count -1");
}

// Compares the median time of a block with the time that block lasts, rate by rate, on one
// instance. The first rate over budget ends the check, so the closing note with all the shares
// appears only when every rate fits.
void budget(Session& session)
{
    constexpr std::int32_t kBlock = 512;
    constexpr int kRounds = 64;
    Prepared prepared = prepareInstance(session, kBlock);
    if (!prepared) return;
    PinSet pins(prepared.shape());
    pins.fillInputs(session.options().seed);
    std::string shares;
    for (const std::int32_t rate : {44100, 48000, 88200, 96000, 176400, 192000}) {
        prepared.instance->call<void>("SetSampleRate(" + std::to_string(rate) + ")", kSlotSetSampleRate, rate,
                                      std::int32_t{0});
        // Announced once, ahead of the clock, so that this work stays out of the measured times.
        session.operation("Process(" + pins.describe() + ") " + std::to_string(kRounds) + " times at " +
                          std::to_string(rate) + " Hz, timed");
        // One untimed block after each change of rate, so that work done on first use does not
        // count.
        rawProcess(*prepared.instance, pins);
        std::vector<double> seconds;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            rawProcess(*prepared.instance, pins);
            // The clock is read before push_back runs, so growth of the vector is not measured.
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // Sorted, the 64 times give element 32, the upper of the two middle ones. A few rounds in
        // which the thread lost the processor do not move it, as they would an average.
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        // In seconds: 512 samples last about 11.6 ms at 44100 Hz, but only about 2.67 ms at 192000
        // Hz.
        const double available = static_cast<double>(kBlock) / rate;
        // Adding 0.5 before the cast rounds to the nearest percent: a median of 1 ms at 48000 Hz
        // is 9.375% of 10.667 ms and prints as 9%.
        shares += (shares.empty() ? "" : ", ") + std::to_string(rate) + " Hz " +
                  std::to_string(static_cast<int>(100 * median / available + 0.5)) + "%";
        if (median > available) {
            // substr cuts the digits and does not round them: 2.666667 ms prints as 2.66.
            return session.fail("Process of " + pins.describe() + " at " + std::to_string(rate) + " Hz takes " +
                                std::to_string(median * 1e3).substr(0, 5) + " ms (median of " +
                                std::to_string(kRounds) + "), more than the " +
                                std::to_string(available * 1e3).substr(0, 4) + " ms a block lasts");
        }
    }
    session.note("Process of " + pins.describe() + " takes this share of a block's time (median of " +
                 std::to_string(kRounds) + "): " + shares);
}

}  // namespace

// Timing is a Warning where the others are Errors, since its result depends on the machine and its
// load as well as on the module.
void addBreachChecks(std::vector<Check>& checks)
{
    checks.push_back({"breaches.unprepared", "",
                      "Process before PrepareProcessing and after EndProcessing is survived", 9, Severity::Error,
                      unprepared});
    checks.push_back({"breaches.null-arrays", "",
                      "Process with null pin arrays, or arrays of null pin records, is survived", 9, Severity::Error,
                      nullArrays});
    checks.push_back({"breaches.longer-blocks", "",
                      "Process of blocks longer than prepared, up to 64 times, or of a negative length, stays inside "
                      "every pin buffer",
                      9, Severity::Error, longerBlocks});
    checks.push_back({"timing.budget", "",
                      "Process of a 512-sample block takes less than the block lasts at 44.1 to 192 kHz", 9,
                      Severity::Warning, budget});
}

}  // namespace vorlanix::validate
