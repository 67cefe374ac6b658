// Level 5: Process over a matrix of host block lengths, sample counts and encodings: no access outside
// any pin buffer or pin array, every output sample written whatever the output held, inputs and pin
// records left as they were, and in place equal to apart.
#include <cstring>
#include <functional>

#include "validate/Check.h"
#include "validate/checks/Drive.h"

namespace vorlanix::validate {

namespace {

// One case of the matrix, handed to a check's judge with the instances it set up alike.
struct Case {
    std::int32_t block = 0;
    std::int32_t samples = 0;
    // Holds the flags chooseEncoding returned, not the encoding asked for.
    std::int32_t typeFlags = kTypeNative;
    std::string what;  // "block 512, 511 int16 samples"
};

// Runs `judge` for every case of the matrix on `count` instances driven alike (the same encoding, the same
// preparation). Encodings the module does not take through its pin-format property are skipped with a note.
void forEachCase(Session& session, int count, const std::function<void(std::vector<Instance*>&, const Case&)>& judge)
{
    // Each encoding gets fresh instances, so no state from one encoding reaches the next.
    for (const std::int32_t encoding : kEncodings) {
        std::vector<Driven> driven;
        std::vector<Instance*> instances;
        std::int32_t flags = 0;
        for (int index = 0; index < count; ++index) {
            driven.push_back(drive(session));
            // Without an instance the whole matrix is abandoned, not just this encoding.
            if (!driven.back().instance) return;
            flags = chooseEncoding(driven.back(), encoding);
            // The plain pointers stay valid while driven grows: the vector moves the owning
            // pointers, not the instances they own.
            instances.push_back(driven.back().instance.get());
        }
        // Zero flags mean the module did not accept the encoding. The instances were all driven
        // alike, so the value from the last one stands for the group.
        if (flags == 0) {
            session.note(std::string("the module takes no ") + encodingName(encoding) + " pins");
            continue;
        }
        for (const std::int32_t block : blockLengths(session.options().level)) {
            // One preparation serves all sample counts of a block length, so an instance carries
            // its state from one count to the next. A judge that compares instances must therefore
            // run each of them the same number of times per case.
            for (Instance* instance : instances) prepare(*instance, block);
            for (const std::int32_t samples : sampleCounts(block)) {
                Case c{block, samples, flags,
                       "block " + std::to_string(block) + ", " + std::to_string(samples) + " " + encodingName(flags) +
                           " samples"};
                judge(instances, c);
            }
            // Closes this block length before the next round prepares the same instances again.
            for (Instance* instance : instances) instance->call<void>("EndProcessing", kSlotEndProcessing);
        }
    }
}

// Reports the first of many findings of one kind, and how many there were.
class FirstOnly {
public:
    FirstOnly(Session& session, bool warning = false) : session_(session), warning_(warning) {}
    // The report is made on destruction, so a FirstOnly must be declared outside the matrix loop
    // and go out of scope while the session still exists. Three findings give the first text
    // followed by "(in 3 cases)"; a single one gets no count, and none gives no report.
    ~FirstOnly()
    {
        if (count_ == 0) return;
        const std::string text = first_ + (count_ > 1 ? " (in " + std::to_string(count_) + " cases)" : "");
        if (warning_) {
            session_.warn(text);
        } else {
            session_.fail(text);
        }
    }
    // A copy would report the same findings a second time from its own destructor.
    FirstOnly(const FirstOnly&) = delete;
    FirstOnly& operator=(const FirstOnly&) = delete;
    void add(const std::string& text)
    {
        // Later findings only raise the count; their text is dropped.
        if (count_++ == 0) first_ = text;
    }

private:
    Session& session_;
    bool warning_;
    std::string first_;
    int count_ = 0;
};

// Makes no comparison of its own: the guard pages turn an access outside a block into a fault
// during the call. The case goes into the operation text so that such a fault can be traced to its
// block length, sample count and side.
void boundedAccess(Session& session)
{
    forEachCase(session, 1, [&](std::vector<Instance*>& instances, const Case& c) {
        // Each case runs twice because guard pages after a block catch an overrun but not an
        // access before its start.
        for (const GuardSide side : {GuardSide::After, GuardSide::Before}) {
            PinSetShape shape = shapeFor(session, *instances[0], c.samples, c.typeFlags);
            shape.side = side;
            shape.slack = false;
            PinSet pins(shape);
            pins.fillInputs(session.options().seed);
            pins.process(*instances[0], pins.describe() + ", " + c.what + ", guard pages " +
                                            (side == GuardSide::After ? "after" : "before") + " every block");
        }
    });
}

// Runs two instances on the same input with outputs filled differently beforehand, then compares
// the results sample by sample. Equal samples prove that the old contents had no influence;
// unequal ones are sorted into never written and dependent on the old contents.
void writesEverySample(Session& session)
{
    FirstOnly unwritten(session), dependent(session);
    // The two fills are bitwise complements, so a byte left alone in both runs cannot compare
    // equal.
    constexpr std::uint8_t kSentinels[2] = {0x5A, 0xA5};
    forEachCase(session, 2, [&](std::vector<Instance*>& instances, const Case& c) {
        std::vector<std::vector<std::uint8_t>> outputs[2];
        for (int run = 0; run < 2; ++run) {
            const PinSetShape shape = shapeFor(session, *instances[static_cast<std::size_t>(run)], c.samples, c.typeFlags);
            outputs[run] = runBlock(*instances[static_cast<std::size_t>(run)], shape, session.options().seed, kSentinels[run]);
        }
        const std::size_t width = sampleWidth(c.typeFlags);
        for (std::size_t pin = 0; pin < outputs[0].size() && pin < outputs[1].size(); ++pin) {
            for (std::size_t at = 0; at + width <= outputs[0][pin].size(); at += width) {
                const bool same = std::memcmp(&outputs[0][pin][at], &outputs[1][pin][at], width) == 0;
                if (same) continue;
                // Every byte must still hold its own run's fill for the sample to count as
                // unwritten. An untouched int16 reads 5A5A in one run and A5A5 in the other; a
                // module that adds 1 to the old value leaves 5A5B and A5A6, which counts as
                // dependent.
                bool sentinels = true;
                for (std::size_t byte = 0; byte < width; ++byte) {
                    sentinels = sentinels && outputs[0][pin][at + byte] == kSentinels[0] &&
                                outputs[1][pin][at + byte] == kSentinels[1];
                }
                const std::string where = "sample " + std::to_string(at / width) + " of output pin " +
                                          std::to_string(pin) + " (" + c.what + ")";
                if (sentinels) {
                    unwritten.add(where + " is never written: it keeps what the output held");
                } else {
                    dependent.add(where + " depends on what the output held before (or two fresh instances differ: "
                                          "see state.deterministic)");
                }
                // Stops at the first differing sample of the pin, so the reported number counts
                // pins and cases, not samples.
                break;
            }
        }
    });
}

// Uses separate input and output buffers, since in place the inputs are meant to be overwritten.
void inputsUntouched(Session& session)
{
    FirstOnly written(session);
    forEachCase(session, 1, [&](std::vector<Instance*>& instances, const Case& c) {
        PinSet pins(shapeFor(session, *instances[0], c.samples, c.typeFlags));
        pins.fillInputs(session.options().seed);
        pins.fillOutputs(0);
        // Taken after the inputs are filled and before Process, so any difference from the later
        // snapshot arose during the call.
        const auto before = pins.inputSamples();
        pins.process(*instances[0], pins.describe() + ", " + c.what);
        const auto after = pins.inputSamples();
        const std::string difference = firstDifference(before, after, sampleWidth(c.typeFlags));
        // An empty text means that both snapshots agree.
        if (!difference.empty()) {
            std::string where = difference;
            where.replace(0, 6, "input");  // "output pin" of the comparison: these are the inputs
            written.add("Process wrote " + where + ", out of place (" + c.what + ")");
        }
    });
}

// Concerns the records that describe the pins, not the samples. PinSet makes the comparison and
// puts the name of the altered record in which.
void recordsUnchanged(Session& session)
{
    FirstOnly changed(session);
    forEachCase(session, 1, [&](std::vector<Instance*>& instances, const Case& c) {
        PinSet pins(shapeFor(session, *instances[0], c.samples, c.typeFlags));
        pins.fillInputs(session.options().seed);
        pins.process(*instances[0], pins.describe() + ", " + c.what);
        std::string which;
        if (!pins.recordsUnchanged(which)) changed.add("Process changed " + which + " (" + c.what + ")");
    });
}

// The states a generic check can put a module in without knowing it: its defaults, each choice of each
// list, each state of each switch.
void inPlace(Session& session)
{
    FirstOnly differs(session);
    // Serves only to list the properties from which the states are built; it is never processed.
    // It stays in scope for the whole check because the states are used until the end.
    Driven probe = drive(session);
    if (!probe.instance) return;
    // Starts with one empty setting, whose null property stands for the module's defaults.
    std::vector<Setting> states = {{}};
    for (const RegisteredProperty& property : probe.properties) {
        // A property that has no choices and is not a toggle adds no state and keeps its default
        // throughout.
        if (property.choices == 0 && property.typeCode != kPropertyToggle) continue;
        for (const Setting& setting : inRangeSettings(property)) states.push_back(setting);
    }
    for (const std::int32_t encoding : kEncodings) {
        for (const Setting& state : states) {
            // A fresh pair for every state, so neither earlier settings nor audio already
            // processed can make the two differ.
            Driven apart = drive(session), together = drive(session);
            if (!apart.instance || !together.instance) return;
            const std::int32_t flags = chooseEncoding(apart, encoding);
            // The call on the second instance comes first in the condition, so both are switched
            // before either reason to skip is tested. The pair is compared only when both accepted
            // the same encoding.
            if (chooseEncoding(together, encoding) != flags || flags == 0) continue;
            std::string what = encodingName(flags) + std::string(" pins");
            if (state.property != nullptr) {
                // The state was built from the probe's list, so the property is looked up by id
                // among those of the new instance. If it is not registered there, the state is
                // skipped.
                const RegisteredProperty* property = nullptr;
                for (const RegisteredProperty& p : apart.properties) property = p.id == state.property->id ? &p : property;
                if (property == nullptr) continue;
                writeProperty(*apart.instance, *property, state.value, state.text);
                writeProperty(*together.instance, *property, state.value, state.text);
                what += " with " + property->label() + " " + state.text;
            }
            // Settings are written before preparation, so both instances prepare in the state
            // under test.
            for (Instance* instance : {apart.instance.get(), together.instance.get()}) prepare(*instance, 512);
            // Apart, the outputs first hold what the inputs hold, as they do in place: only sharing differs.
            PinSetShape shape = shapeFor(session, *apart.instance, 512, flags);
            PinSet separate(shape);
            separate.fillInputs(session.options().seed);
            separate.copyInputsToOutputs();
            separate.process(*apart.instance, separate.describe() + ", apart, " + what);
            const auto expected = separate.outputSamples();
            // The same shape is reused with only this flag changed, and the seed is the same too,
            // so layout, length and input match the separate run.
            shape.inPlace = true;
            const auto inPlaceOutputs = runBlock(*together.instance, shape, session.options().seed);
            // The separate run is the reference; the text describes the first sample where the
            // shared buffers gave something else.
            const std::string difference = firstDifference(expected, inPlaceOutputs, sampleWidth(flags));
            if (!difference.empty()) differs.add("in place, " + difference + " differs from apart (" + what + ")");
        }
    }
}

}  // namespace

// All five entries run at level 5 as errors. The matrix text in the first one describes what
// blockLengths, sampleCounts and kEncodings yield, so a change to those calls for a change here.
void addProcessChecks(std::vector<Check>& checks)
{
    checks.push_back({"process.bounded-access", "",
                      "Process stays inside every pin buffer and pin array (guard pages before and after), for host "
                      "blocks of 1 to 16384 samples, counts 0, 1, N-1 and N, and every encoding the module takes",
                      5, Severity::Error, boundedAccess});
    checks.push_back({"process.writes-every-sample", "",
                      "Process writes every output sample, and what it writes does not depend on what the output "
                      "held before",
                      5, Severity::Error, writesEverySample});
    checks.push_back({"process.inputs-untouched", "", "Process out of place leaves every input sample as it was", 5,
                      Severity::Error, inputsUntouched});
    checks.push_back({"process.records-unchanged", "", "Process leaves the pin records as the host laid them out", 5,
                      Severity::Error, recordsUnchanged});
    checks.push_back({"process.in-place", "",
                      "with outputs sharing the inputs' buffers, Process gives what it gives apart, in every state "
                      "of the module's lists and switches",
                      5, Severity::Error, inPlace});
}

}  // namespace vorlanix::validate
