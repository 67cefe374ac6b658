/*
 * Supplies the fallback behaviour of an effect, so that a derived class overrides only the
 * operations it needs. The constructor fills the base part once, and from then on the operations
 * keep no state of their own. Those that notify the host go through send, which passes this object
 * along with the message code.
 */
#include "host/ZQEffect.h"

namespace vorlanix {

// A null callback is accepted here because send tests for it on each message. reservedArea is left
// without an initial value.
ZQEffect::ZQEffect(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB)
    : hostCallback(callback),
      reservedFlag(0),
      hostValueA(valueA),
      reservedWordA(0),
      reservedWordB(0),
      hostValueB(valueB),
      reservedWordC(2)
{
}

// The defaults: each gives its constant result, ignores its arguments and touches no address it is
// given. Only positions 6 to 9 talk to the host, one message each, and return the host's answer.

void ZQEffect::Destroy() {}
// The buffer keeps its previous contents, so a caller that prints it must have put a terminated
// string there first.
void ZQEffect::GetName(char*) {}
void ZQEffect::PrepareProcessing() {}
// Output buffers keep whatever samples they held.
std::int32_t ZQEffect::Process(PinFormat**, PinFormat**, std::int32_t) { return 1; }
void ZQEffect::EndProcessing() {}
bool ZQEffect::GetPinName(std::int32_t, std::int32_t, char*) { return false; }
// An answer of 0 is ambiguous: either the host returned it or there is no callback.
std::int32_t ZQEffect::NotifyHostA() { return send(HostMessage::HostNoticeA, 0, nullptr); }
std::int32_t ZQEffect::NotifyHostB() { return send(HostMessage::HostNoticeB, 0, nullptr); }
std::int32_t ZQEffect::InputCountHook(std::int32_t value, void* pointer)
{
    // The count is forwarded without a range check: InputCountHook(5, p) becomes
    // hostCallback(this, 2, 5, p).
    return send(HostMessage::SetInputCount, value, pointer);
}
std::int32_t ZQEffect::OutputCountHook(std::int32_t value, void* pointer)
{
    return send(HostMessage::SetOutputCount, value, pointer);
}
void ZQEffect::SetProperty(std::int32_t, void*, std::int32_t) {}
// 0 comes back for every identifier with the value left unwritten, so the caller must not read it
// as a result.
std::int32_t ZQEffect::GetProperty(std::int32_t, void*) { return 0; }
std::int32_t ZQEffect::GetDefaultPinFormat(std::int32_t, std::int32_t, PinFormat*) { return 0; }
std::int32_t ZQEffect::Reserved13() { return 0; }
std::int32_t ZQEffect::Reserved14(std::int32_t) { return 0; }
std::int32_t ZQEffect::Reserved15(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t, std::int32_t)
{
    return 1;
}
std::int32_t ZQEffect::Reserved16(std::int32_t, std::int32_t) { return 1; }
void ZQEffect::DataBlockA() {}
void ZQEffect::DataBlockB() {}
void ZQEffect::SetSampleRate(std::int32_t, std::int32_t) {}
void ZQEffect::SetBlockSize(std::int32_t, std::int32_t) {}
void ZQEffect::Reserved21(std::int32_t, std::int32_t, std::int32_t) {}
std::int32_t ZQEffect::ApplyPinFormat(std::int32_t, std::int32_t, PinFormat*) { return 0; }
std::int32_t ZQEffect::Reserved23(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t)
{
    return 0;
}
std::int32_t ZQEffect::StepValue(std::int32_t, std::int32_t, std::int32_t, double*) { return 0; }
// Sends no RegisterProperty message, so an effect with properties has to override this to announce
// them.
void ZQEffect::RegisterProperties() {}

}  // namespace vorlanix
