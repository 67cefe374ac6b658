/* "Other": a small effect of the host interface, written in plain C, that is not the gain effect. It has
 * N channels (1 to 16, two at first), each input to one output: every output sample is its source
 * channel's input sample times "Level" (0 to 4), negated while "Invert" is on; "Flip Mode" chooses the
 * source channel (0 each its own, 1 neighbours swapped in pairs, 2 the channels in reverse order). Inputs
 * are all read into work buffers before any output is written, so that outputs may share memory with
 * inputs. Integer pins carry plain integers; they leave rounded to nearest and saturated at their width.
 *
 * The validator's tests also build this file with one FAULT_* macro defined: each adds one fault of its
 * own (marked "Fault:" below), and the test holds each such module to the checks the fault must trip. */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#if defined(FAULT_LATE_MESSAGE)
#include <pthread.h>
#endif
#if defined(FAULT_LATE_MESSAGE) || defined(FAULT_SYSTEM_CALL_IN_PROCESS) || defined(FAULT_PER_PROCESS_OUTPUT)
#include <unistd.h>
#endif
#if defined(FAULT_PRINT_ON_LOAD)
#include <stdio.h>
#endif
#if defined(FAULT_LOCK_IN_PROCESS)
#include <pthread.h>
#endif
#if defined(FAULT_SLOW_AT_HIGH_RATE)
#include <time.h>
#endif
#if (defined(FAULT_FTZ_LEFT_SET) && (defined(__x86_64__) || defined(__i386__))) || defined(FAULT_MISALIGNED_STACK)
#include <xmmintrin.h>
#endif

#include "effect_abi.h"

enum { PROP_LEVEL = 10, PROP_INVERT = 11, PROP_FLIP = 12, PROP_CHANNELS = 13, PROP_PIN_TYPE = 14 };
enum { MAX_CHANNELS = 16 };

typedef struct Other {
    EffectBase base;
    double level;
    int32_t invert;
    int32_t flip;
    int32_t channels;
    int32_t typeFlags;         /* the encoding that "Pin Type" announced */
    int32_t flipChoices[3];    /* the list items' value addresses point here */
    double* work;              /* channels x capacity samples, or null before preparation */
    int32_t capacity;
    int32_t rate;              /* the host's sample rate */
#if defined(FAULT_RATE_DIVISION)
    volatile int32_t period;   /* microseconds per sample */
#endif
#if defined(FAULT_KEEPS_APPLIED_FORMAT)
    const PinFormat* applied;
#endif
#if defined(FAULT_NOT_DETERMINISTIC) || defined(FAULT_PER_PROCESS_OUTPUT)
    double noise;
#endif
} Other;

#if defined(FAULT_STATE_IN_STATIC)
static double sharedLevel; /* Fault: the level of every instance in one place */
#define LEVEL(effect) sharedLevel
#else
#define LEVEL(effect) ((effect)->level)
#endif

static int32_t send(Other* effect, int32_t code, int32_t value, void* pointer)
{
    return effect->base.hostCallback != NULL ? effect->base.hostCallback(&effect->base, code, value, pointer) : 0;
}

/* ---- the defaults of the interface, for the slots this effect does not override ---- */

static void ABI_MEMBER op_nothing(Other* effect) { (void)effect; }
__attribute__((unused)) static int32_t ABI_MEMBER op_zero(Other* effect) { (void)effect; return 0; }
static int32_t ABI_MEMBER op_reserved14(Other* effect, int32_t a) { (void)effect; (void)a; return 0; }
static int32_t ABI_MEMBER op_reserved15(Other* effect, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                                         int32_t g)
{
    (void)effect; (void)a; (void)b; (void)c; (void)d; (void)e; (void)f; (void)g;
    return 1;
}
#if defined(FAULT_RESERVED_RESULT)
/* Fault: a reserved slot that answers 0 where the interface's default answers 1. */
static int32_t ABI_MEMBER op_reserved16(Other* effect, int32_t a, int32_t b) { (void)effect; (void)a; (void)b; return 0; }
#else
static int32_t ABI_MEMBER op_reserved16(Other* effect, int32_t a, int32_t b) { (void)effect; (void)a; (void)b; return 1; }
#endif
static void ABI_MEMBER op_reserved21(Other* effect, int32_t a, int32_t b, int32_t c)
{
    (void)effect; (void)a; (void)b; (void)c;
}
static int32_t ABI_MEMBER op_reserved23(Other* effect, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                                         int32_t g, int32_t h, int32_t i, int32_t j, int32_t k)
{
    (void)effect; (void)b; (void)c; (void)d; (void)e; (void)f; (void)g; (void)h; (void)i; (void)j; (void)k;
#if defined(FAULT_RESERVED_CRASH)
    /* Fault: a reserved slot that takes its first argument for an address. */
    return *(volatile int32_t*)(intptr_t)a;
#else
    (void)a;
    return 0;
#endif
}
static int32_t ABI_MEMBER op_notify_a(Other* effect) { return send(effect, MSG_HOST_NOTICE_A, 0, NULL); }
static int32_t ABI_MEMBER op_notify_b(Other* effect) { return send(effect, MSG_HOST_NOTICE_B, 0, NULL); }
static int32_t ABI_MEMBER op_input_count(Other* effect, int32_t value, void* pointer)
{
    return send(effect, MSG_SET_INPUT_COUNT, value, pointer);
}
static int32_t ABI_MEMBER op_output_count(Other* effect, int32_t value, void* pointer)
{
    return send(effect, MSG_SET_OUTPUT_COUNT, value, pointer);
}
#if defined(FAULT_CLOBBERS_ESI)
/* Fault: StepValue in assembly, which answers 0 but leaves ESI zeroed, a register its caller expects kept. */
__attribute__((naked)) static int32_t op_step_value(void)
{
    __asm__("xorl %esi, %esi\n\txorl %eax, %eax\n\tret");
}
#elif defined(FAULT_REENTRANT_STEP)
/* Fault: the level's step comes from the work buffers whenever they have a length. */
static int32_t ABI_MEMBER op_step_value(Other* effect, int32_t id, int32_t a, int32_t b, double* value)
{
    (void)a; (void)b;
    if (value == NULL || id != PROP_LEVEL || effect->capacity <= 0) return 0;
    *value = effect->work[0] == 0.0 ? 0.25 : 0.5;
    return 1;
}
#else
static int32_t ABI_MEMBER op_step_value(Other* effect, int32_t id, int32_t a, int32_t b, double* value)
{
    (void)effect; (void)id; (void)a; (void)b; (void)value;
    return 0;
}
#endif
static int32_t ABI_MEMBER op_apply_pin_format(Other* effect, int32_t a, int32_t b, PinFormat* format)
{
    (void)effect; (void)a; (void)b; (void)format;
#if defined(FAULT_KEEPS_APPLIED_FORMAT)
    /* Fault: the host's record is kept, to size the next work buffers from. */
    effect->applied = format;
#endif
    return 0;
}
#if defined(FAULT_RATE_DIVISION)
/* Fault: the period in microseconds, worked out from any rate the host gives, 0 included. */
static void ABI_MEMBER op_sample_rate(Other* effect, int32_t rate, int32_t flag)
{
    (void)flag;
    effect->rate = rate;
    effect->period = 1000000 / rate;
}
#else
static void ABI_MEMBER op_sample_rate(Other* effect, int32_t rate, int32_t flag) { (void)flag; effect->rate = rate; }
#endif
static void ABI_MEMBER op_block_size(Other* effect, int32_t size, int32_t flag) { (void)effect; (void)size; (void)flag; }

/* ---- naming ---- */

#if defined(FAULT_MISALIGNED_STACK)
/* Fault: SSE code that trusts the 16-byte stack its compiler promises (built with that incoming boundary and
   no realignment): the aligned store and load of its local fault on a stack 4, 8 or 12 bytes off. */
__attribute__((target("sse2"), noinline)) static void fill_name(char* text)
{
    volatile __m128 spaces = _mm_set1_ps(0.0f);
    __m128 copy = spaces;
    _mm_store_ss((float*)(void*)text, copy);
}
#endif

static void ABI_MEMBER op_get_name(Other* effect, char* text)
{
    (void)effect;
#if defined(FAULT_MISALIGNED_STACK)
    fill_name(text);
#endif
#if defined(FAULT_NAME_TOO_LONG)
    /* Fault: 12 characters and a NUL into a field of 12 bytes. */
    strcpy(text, "Other effect");
#else
    memcpy(text, "Other\0\0\0\0\0\0\0", 12);
#endif
}

static int format_pin_name(char* text, int32_t index, int32_t direction)
{
    const char* prefix = direction == 0 ? "In " : "Out ";
    char digits[16];
    int count = 0;
    uint32_t number = (uint32_t)index + 1u;
    do {
        digits[count++] = (char)('0' + number % 10u);
        number /= 10u;
    } while (number != 0u);
    int length = (int)strlen(prefix);
    memcpy(text, prefix, (size_t)length);
    while (count > 0) text[length++] = digits[--count];
    return length;
}

static uint8_t ABI_MEMBER op_get_pin_name(Other* effect, int32_t index, int32_t direction, char* text)
{
    if (text == NULL || index < 0 || index >= effect->channels || (direction != 0 && direction != 1)) {
#if defined(FAULT_HANG)
        /* Fault: a pin beyond the count sends the module into an endless loop. */
        for (volatile int spin = 1; spin != 0;) {
        }
#endif
        return 0;
    }
    const int length = format_pin_name(text, index, direction);
#if defined(FAULT_LONG_PIN_NAME)
    /* Fault: a name of 100 characters, which a host's buffer of 64 bytes does not hold. */
    memset(text + length, '.', 100 - (size_t)length);
    text[100] = '\0';
#elif defined(FAULT_UNTERMINATED_PIN_NAME)
    /* Fault: the name's characters without their NUL. */
    (void)length;
#else
    text[length] = '\0';
#endif
    return 1;
}

/* ---- the default pin format ---- */

static int32_t ABI_MEMBER op_get_default_pin_format(Other* effect, int32_t ignored, int32_t direction, PinFormat* format)
{
    (void)ignored;
    if (format == NULL || (direction != 0 && direction != 1)) return -1;
    const int32_t samples = send(effect, MSG_QUERY_SAMPLE_COUNT, 0, (void*)(intptr_t)1);
#if defined(FAULT_TWO_SAMPLE_QUERIES)
    /* Fault: the host is asked twice. */
    send(effect, MSG_QUERY_SAMPLE_COUNT, 0, (void*)(intptr_t)1);
#endif
#if defined(FAULT_DEFAULT_FORMAT_OVERWRITE)
    /* Fault: the whole record cleared, the host's own fields with it. */
    memset(format, 0, sizeof *format);
#endif
    format->typeFlags = TYPE_NATIVE;
    format->auxFlag = 0;
    format->sampleCount = samples;
    format->auxCount = samples;
    return direction;
}

/* ---- work buffers ---- */

static void free_work(Other* effect)
{
    free(effect->work);
    effect->work = NULL;
    effect->capacity = 0;
}

static void build_work(Other* effect)
{
    PinFormat format;
    memset(&format, 0, sizeof format);
#if defined(FAULT_REENTRANT_STEP)
    /* Fault: the old buffers go before the host is asked for the format, their length only after. */
    free(effect->work);
    effect->work = NULL;
#endif
    send(effect, MSG_GET_DEFAULT_FORMAT, 0, &format);
    free_work(effect);
    if (format.sampleCount <= 0) return;
    effect->work = calloc((size_t)effect->channels * (size_t)format.sampleCount, sizeof(double));
#if defined(FAULT_UNCHECKED_ALLOCATION)
    /* Fault: the buffers are taken to exist. */
    effect->work[0] = 0.0;
#endif
    if (effect->work != NULL) effect->capacity = format.sampleCount;
}

#if defined(FAULT_LATE_MESSAGE)
typedef struct LateNotice {
    HostCallback callback;
    EffectBase* effect;
} LateNotice;

static LateNotice lateNotice;

static void* late_notice(void* argument)
{
    /* Fault: a message from a thread of the module's, after the operation has returned. */
    LateNotice notice = *(LateNotice*)argument;
    usleep(5000);
    notice.callback(notice.effect, MSG_HOST_NOTICE_A, 0, NULL);
    return NULL;
}
#endif

static void ABI_MEMBER op_prepare(Other* effect)
{
#if defined(FAULT_KEEPS_APPLIED_FORMAT)
    if (effect->applied != NULL && effect->applied->sampleCount <= 0) return;
#endif
#if defined(FAULT_FTZ_LEFT_SET)
    /* Fault: flush-to-zero and denormals-are-zero switched on for speed, and left on. */
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr | (1u << 24)));
#endif
#endif
    build_work(effect);
#if defined(FAULT_LATE_MESSAGE)
    pthread_t thread;
    lateNotice.callback = effect->base.hostCallback;
    lateNotice.effect = &effect->base;
    if (pthread_create(&thread, NULL, late_notice, &lateNotice) == 0) pthread_detach(thread);
#endif
}

static void ABI_MEMBER op_end(Other* effect) { free_work(effect); }

/* ---- samples ---- */

static size_t width_of(int32_t typeFlags)
{
    if (typeFlags & TYPE_NATIVE) return 8;
    switch (typeFlags) {
    case TYPE_INT32: return 4;
    case TYPE_INT16: return 2;
    case TYPE_INT8: return 1;
    case TYPE_FLOAT32: return 4;
    case TYPE_FLOAT64: return 8;
    default: return 0;
    }
}

static double read_sample(const PinFormat* pin, int32_t index)
{
    const uint8_t* at = (const uint8_t*)pin->buffer + (size_t)index * width_of(pin->typeFlags);
    if (pin->typeFlags & TYPE_NATIVE) {
        double value;
        memcpy(&value, at, 8);
        return value;
    }
    switch (pin->typeFlags) {
    case TYPE_INT32: { int32_t v; memcpy(&v, at, 4); return v; }
    case TYPE_INT16: { int16_t v; memcpy(&v, at, 2); return v; }
    case TYPE_INT8: return (int8_t)*at;
    case TYPE_FLOAT32: { float v; memcpy(&v, at, 4); return v; }
    default: { double v; memcpy(&v, at, 8); return v; }
    }
}

static double saturated(double value, double low, double high)
{
    if (!(value == value)) return 0.0;
    return value < low ? low : value > high ? high : nearbyint(value);
}

static void write_sample(PinFormat* pin, int32_t index, double value)
{
    uint8_t* at = (uint8_t*)pin->buffer + (size_t)index * width_of(pin->typeFlags);
    if (pin->typeFlags & TYPE_NATIVE) {
        memcpy(at, &value, 8);
        return;
    }
    switch (pin->typeFlags) {
#if defined(FAULT_UNINITIALISED_OUTPUT)
    /* Fault: a 32-bit integer output gets only its low two bytes. */
    case TYPE_INT32: { int32_t v = (int32_t)saturated(value, -2147483648.0, 2147483647.0); memcpy(at, &v, 2); break; }
#else
    case TYPE_INT32: { int32_t v = (int32_t)saturated(value, -2147483648.0, 2147483647.0); memcpy(at, &v, 4); break; }
#endif
    case TYPE_INT16: { int16_t v = (int16_t)saturated(value, -32768.0, 32767.0); memcpy(at, &v, 2); break; }
    case TYPE_INT8: { int8_t v = (int8_t)saturated(value, -128.0, 127.0); memcpy(at, &v, 1); break; }
    case TYPE_FLOAT32: { float v = (float)value; memcpy(at, &v, 4); break; }
    default: memcpy(at, &value, 8);
    }
}

#if defined(FAULT_NO_CLAMPING)
static int32_t rule_same(int32_t channel, int32_t channels) { (void)channels; return channel; }
static int32_t rule_swap(int32_t channel, int32_t channels) { return (channel ^ 1) < channels ? (channel ^ 1) : channel; }
static int32_t rule_reverse(int32_t channel, int32_t channels) { return channels - 1 - channel; }
#endif

static int32_t source_of(const Other* effect, int32_t channel)
{
#if defined(FAULT_NO_CLAMPING)
    /* Fault: the mode picks its rule from a table, by a value that was never held to the table. */
    static int32_t (*const rules[3])(int32_t, int32_t) = {rule_same, rule_swap, rule_reverse};
    return rules[effect->flip](channel, effect->channels);
#endif
    switch (effect->flip) {
    case 1: return (channel ^ 1) < effect->channels ? (channel ^ 1) : channel;
    case 2: return effect->channels - 1 - channel;
    default: return channel;
    }
}

static int32_t pin_samples(const PinFormat* pin, int32_t capacity)
{
    if (pin->sampleCount <= 0 || width_of(pin->typeFlags) == 0) return 0;
#if defined(FAULT_LONGER_BLOCK)
    /* Fault: the pin's count is trusted over the buffers' capacity. */
    (void)capacity;
    return pin->sampleCount;
#else
    return pin->sampleCount < capacity ? pin->sampleCount : capacity;
#endif
}

#if defined(FAULT_STATIC_COUNTER)
static long processedBlocks; /* Fault: a count of every instance's blocks, kept in the module */
#endif
#if defined(FAULT_SHARED_SCRATCH)
static double scratch[MAX_CHANNELS * 16384]; /* Fault: one scratch buffer for every instance */
#endif
#if defined(FAULT_LOCK_IN_PROCESS)
static pthread_mutex_t processLock = PTHREAD_MUTEX_INITIALIZER;
#endif

static int32_t ABI_MEMBER op_process(Other* effect, PinFormat** inputs, PinFormat** outputs, int32_t ignored)
{
    (void)ignored;
#if defined(FAULT_UNPREPARED_PROCESS)
    /* Fault: Process clears the head of its work buffers, taking preparation for granted. */
    if (inputs == NULL || outputs == NULL) return 1;
    memset(effect->work, 0, sizeof(double) * (size_t)effect->channels);
#elif defined(FAULT_NULL_ARRAYS)
    /* Fault: Process takes the arrays for granted. */
    if (effect->work == NULL) return 1;
#else
    if (effect->work == NULL || inputs == NULL || outputs == NULL) return 1;
#endif
#if defined(FAULT_LOCK_IN_PROCESS)
    /* Fault: Process waits for a lock. */
    pthread_mutex_lock(&processLock);
    pthread_mutex_unlock(&processLock);
#endif
#if defined(FAULT_STATIC_COUNTER)
    ++processedBlocks;
#endif
#if defined(FAULT_SLOW_AT_HIGH_RATE)
    /* Fault: above 176.4 kHz every block costs 4 ms, more than its 2.7 ms at 192 kHz. */
    if (effect->rate > 176400) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do clock_gettime(CLOCK_MONOTONIC, &now);
        while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 4000000L);
    }
#endif
#if defined(FAULT_SYSTEM_CALL_IN_PROCESS)
    /* Fault: the block is stamped with the parent process's id, asked of the system every time. */
    effect->base.reservedWordA = (int32_t)getppid();
#endif
#if defined(FAULT_ALLOCATES_IN_PROCESS)
    /* Fault: a scratch buffer for every block. */
    { double* volatile scratch = malloc((size_t)effect->capacity * sizeof(double)); free(scratch); }
#endif
    const double factor = effect->invert ? -LEVEL(effect) : LEVEL(effect);
#if defined(FAULT_READ_PAST_PIN_ARRAY)
    /* Fault: a look at one input record more than there are. */
    { const PinFormat* volatile peek = inputs[effect->channels]; (void)peek; }
#endif
#if defined(FAULT_IN_PLACE)
    /* Fault: each output computed straight from its source input, so that in place an output overwrites an
     * input that another output still has to read. */
    for (int32_t channel = 0; channel < effect->channels; ++channel) {
        PinFormat* out = outputs[channel];
        const PinFormat* in = inputs[source_of(effect, channel)];
        if (out == NULL || in == NULL) continue;
        const int32_t count = pin_samples(out, effect->capacity);
        const int32_t available = pin_samples(in, effect->capacity);
        for (int32_t i = 0; i < count; ++i) write_sample(out, i, i < available ? read_sample(in, i) * factor : 0.0);
    }
    return 0;
#endif
    for (int32_t channel = 0; channel < effect->channels; ++channel) {
        const PinFormat* in = inputs[channel];
#if defined(FAULT_SHARED_SCRATCH)
        double* work = scratch + (size_t)channel * (size_t)effect->capacity;
#else
        double* work = effect->work + (size_t)channel * (size_t)effect->capacity;
#endif
        const int32_t count = in != NULL ? pin_samples(in, effect->capacity) : 0;
        for (int32_t i = 0; i < count; ++i) work[i] = read_sample(in, i) * factor;
        for (int32_t i = count; i < effect->capacity; ++i) work[i] = 0.0;
#if defined(FAULT_NOT_DETERMINISTIC) || defined(FAULT_PER_PROCESS_OUTPUT)
        for (int32_t i = 0; i < count; ++i) work[i] += effect->noise; /* Fault: a little noise of each instance's own */
#endif
#if defined(FAULT_WRITE_INTO_INPUT)
        /* Fault: the input is cleared once read. */
        if (in != NULL) memset(in->buffer, 0, (size_t)count * width_of(in->typeFlags));
#endif
    }
#if defined(FAULT_WIDE_LAYOUT_UNWRITTEN)
    /* Fault: past eight channels, the loop of outputs stops one channel short. */
    const int32_t written = effect->channels > 8 ? effect->channels - 1 : effect->channels;
#else
    const int32_t written = effect->channels;
#endif
    for (int32_t channel = 0; channel < written; ++channel) {
        PinFormat* out = outputs[channel];
        if (out == NULL) continue;
#if defined(FAULT_SHARED_SCRATCH)
        const double* work = scratch + (size_t)source_of(effect, channel) * (size_t)effect->capacity;
#else
        const double* work = effect->work + (size_t)source_of(effect, channel) * (size_t)effect->capacity;
#endif
        const int32_t count = pin_samples(out, effect->capacity);
#if defined(FAULT_UNWRITTEN_LAST_SAMPLE)
        /* Fault: the loop stops one sample short. */
        for (int32_t i = 0; i + 1 < count; ++i) write_sample(out, i, work[i]);
#elif defined(FAULT_ACCUMULATES_OUTPUT)
        /* Fault: the result is added to what the output held, as if it had been cleared. */
        for (int32_t i = 0; i < count; ++i) write_sample(out, i, read_sample(out, i) + work[i]);
#else
        for (int32_t i = 0; i < count; ++i) write_sample(out, i, work[i]);
#endif
#if defined(FAULT_WRITE_PAST_BLOCK)
        /* Fault: one sample more than the block holds. */
        if (count > 0) write_sample(out, count, work[count - 1]);
#endif
#if defined(FAULT_RECORD_WRITE)
        /* Fault: the record marked as written. */
        out->auxFlag = 1;
#endif
    }
#if defined(FAULT_MESSAGE_FROM_PROCESS)
    /* Fault: Process tells the host about a change. */
    send(effect, MSG_PROPERTY_CHANGED, PROP_LEVEL, NULL);
#endif
    return 0;
}

/* ---- properties ---- */

static void announce_pins(Other* effect, int counts)
{
    PinFormat format;
    memset(&format, 0, sizeof format);
    send(effect, MSG_GET_DEFAULT_FORMAT, 0, &format);
    format.typeFlags = effect->typeFlags;
    if (counts) send(effect, MSG_SET_INPUT_COUNT, effect->channels, NULL);
    for (int32_t pin = 0; pin < effect->channels; ++pin) send(effect, MSG_SET_INPUT_FORMAT, pin, &format);
    if (counts) send(effect, MSG_SET_OUTPUT_COUNT, effect->channels, NULL);
    for (int32_t pin = 0; pin < effect->channels; ++pin) send(effect, MSG_SET_OUTPUT_FORMAT, pin, &format);
}

static int32_t clamp_int(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }

static void ABI_MEMBER op_set_property(Other* effect, int32_t id, void* value, int32_t quiet)
{
    if (value == NULL) return;
    switch (id) {
    case PROP_LEVEL: {
        double level;
        memcpy(&level, value, sizeof level);
        LEVEL(effect) = level >= 0.0 && level <= 4.0 ? level : level > 4.0 ? 4.0 : 0.0; /* NaN: 0 */
#if defined(FAULT_WRITE_THROUGH_VALUE)
        /* Fault: the caller is told the value that was kept, through its own value. */
        memcpy(value, &LEVEL(effect), sizeof level);
#endif
        break;
    }
    case PROP_INVERT: {
        int32_t on;
        memcpy(&on, value, sizeof on);
        effect->invert = on != 0;
        break;
    }
    case PROP_FLIP: {
        int32_t flip;
        memcpy(&flip, value, sizeof flip);
#if defined(FAULT_NO_CLAMPING)
        effect->flip = flip;
#else
        effect->flip = clamp_int(flip, 0, 2);
#endif
        break;
    }
    case PROP_CHANNELS: {
        int32_t channels;
        memcpy(&channels, value, sizeof channels);
        channels = clamp_int(channels, 1, MAX_CHANNELS);
        /* The new count holds before the host hears of it; the buffers follow a prepared effect. */
        const int prepared = effect->work != NULL;
#if defined(FAULT_REENTRANT_DOUBLE_FREE)
        /* Fault: the old buffers are released only after the announcement, during which a host may
         * have ended or redone the preparation and released them itself. */
        double* old = effect->work;
        effect->channels = channels;
        announce_pins(effect, 1);
        free(old);
        effect->work = NULL;
        effect->capacity = 0;
        if (prepared) build_work(effect);
#elif defined(FAULT_STALE_CHANNELS)
        /* Fault: a prepared effect keeps the buffers of its old channel count. */
        (void)prepared;
        effect->channels = channels;
        announce_pins(effect, 1);
#else
        free_work(effect);
        effect->channels = channels;
        if (prepared) build_work(effect);
        announce_pins(effect, 1);
#endif
        break;
    }
    case PROP_PIN_TYPE: {
        PinFormat format;
        memcpy(&format, value, sizeof format);
        const size_t width = width_of(format.typeFlags);
        if (width == 0) return;
        effect->typeFlags = (format.typeFlags & TYPE_NATIVE) ? TYPE_NATIVE : format.typeFlags;
        send(effect, MSG_BEGIN_PIN_UPDATE, 0, NULL);
        announce_pins(effect, 0);
#if !defined(FAULT_UNBALANCED_PIN_UPDATE)
        send(effect, MSG_END_PIN_UPDATE, 0, NULL);
#endif
        break;
    }
    default: return;
    }
#if defined(FAULT_UNDEFINED_MESSAGE)
    /* Fault: a message code that the interface does not define. */
    send(effect, 77, id, NULL);
#endif
#if defined(FAULT_CHANGE_WITH_POINTER)
    /* Fault: the change notice carries the value's address, where the interface has null. */
    send(effect, MSG_PROPERTY_CHANGED, id, value);
#else
    send(effect, MSG_PROPERTY_CHANGED, id, NULL);
#endif
    if (!quiet) send(effect, MSG_REPORT_PROPERTY_VALUE, id, value);
}

static int32_t ABI_MEMBER op_get_property(Other* effect, int32_t id, void* value)
{
    if (value == NULL) return 0;
    switch (id) {
#if defined(FAULT_LEVEL_DRIFT)
    /* Fault: the level reads in percent but is written as a factor. */
    case PROP_LEVEL: { const double percent = LEVEL(effect) * 100.0; memcpy(value, &percent, sizeof percent); return 1; }
#else
    case PROP_LEVEL: memcpy(value, &LEVEL(effect), sizeof(double)); return 1;
#endif
#if defined(FAULT_GET_OVERRUN)
    /* Fault: the switch read out as a 64-bit value into the host's 32 bits. */
    case PROP_INVERT: { const int64_t wide = effect->invert; memcpy(value, &wide, sizeof wide); return 1; }
#else
    case PROP_INVERT: memcpy(value, &effect->invert, sizeof effect->invert); return 1;
#endif
#if defined(FAULT_SHORT_GET)
    /* Fault: the choice written as 16 bits into the host's 32. */
    case PROP_FLIP: { const int16_t narrow = (int16_t)effect->flip; memcpy(value, &narrow, sizeof narrow); return 1; }
#else
    case PROP_FLIP: memcpy(value, &effect->flip, sizeof effect->flip); return 1;
#endif
    case PROP_CHANNELS: memcpy(value, &effect->channels, sizeof effect->channels); return 1;
    case PROP_PIN_TYPE: {
        PinFormat format;
        memset(&format, 0, sizeof format);
        send(effect, MSG_GET_DEFAULT_FORMAT, 0, &format);
        format.typeFlags = effect->typeFlags;
        memcpy(value, &format, sizeof format);
        return 1;
    }
    default: return 0;
    }
}

/* ---- registration ---- */

static void describe(PropertyDescriptor* d, const char* name, int32_t typeCode, int32_t size, int32_t id, void* extra)
{
#if defined(FAULT_STALE_NAME)
    /* Fault: the descriptor is cleared but for its name, which keeps the previous one's tail. */
    memset(&d->enabled, 0, sizeof *d - offsetof(PropertyDescriptor, enabled));
    memcpy(d->name, name, strlen(name) + 1);
#else
    memset(d, 0, sizeof *d);
    strcpy(d->name, name);
#endif
#if defined(FAULT_UNTERMINATED_NAME)
    /* Fault: "Level" padded to the whole field, with no NUL. */
    if (id == PROP_LEVEL) memset(d->name + 5, ' ', sizeof d->name - 5);
#endif
    d->enabled = 1;
    d->typeCode = typeCode;
    d->valueSize = size;
    d->propertyId = id;
    d->extra = extra;
}

static void range(RangeInfo* r, double minimum, double maximum)
{
    memset(r, 0, sizeof *r);
    r->kind = COMPANION_RANGE;
    r->recordSize = sizeof *r;
    r->rangeFlag = 1;
    r->maximum = maximum;
    r->minimum = minimum;
}

static void ABI_MEMBER op_register_properties(Other* effect)
{
    static PropertyDescriptor d; /* storage of the effect's own, valid only during each message */
    RangeInfo r;
    ToggleInfo t;
    ListInfo list;
    ListItem items[3];

    range(&r, 0.0, 4.0);
#if defined(FAULT_BAD_VALUE_SIZE)
    /* Fault: a real registered with the size of an integer. */
    describe(&d, "Level", PROPERTY_REAL, 4, PROP_LEVEL, &r);
#else
    describe(&d, "Level", PROPERTY_REAL, 8, PROP_LEVEL, &r);
#endif
    send(effect, MSG_REGISTER_PROPERTY, 1, &d);

    memset(&t, 0, sizeof t);
    t.kind = COMPANION_TOGGLE;
    t.recordSize = sizeof t;
    strcpy(t.onLabel, "Inverted");
    strcpy(t.offLabel, "Upright");
#if defined(FAULT_DUPLICATE_ID)
    /* Fault: "Invert" under the id of "Level". */
    describe(&d, "Invert", PROPERTY_TOGGLE, 4, PROP_LEVEL, &t);
#else
    describe(&d, "Invert", PROPERTY_TOGGLE, 4, PROP_INVERT, &t);
#endif
    send(effect, MSG_REGISTER_PROPERTY, 1, &d);

    static const char* const labels[3] = {"None", "Swap Pairs", "Reverse"};
    memset(items, 0, sizeof items);
    for (int i = 0; i < 3; ++i) {
        strcpy(items[i].label, labels[i]);
        items[i].valueAddress = &effect->flipChoices[i];
    }
    list.kind = COMPANION_LIST;
    list.recordSize = sizeof list;
    list.itemCount = 3;
    list.items = items;
    describe(&d, "Flip Mode", PROPERTY_INT32, 4, PROP_FLIP, &list);
    send(effect, MSG_REGISTER_PROPERTY, 1, &d);

    range(&r, 1.0, MAX_CHANNELS);
    describe(&d, "Num Channels", PROPERTY_INT32, 4, PROP_CHANNELS, &r);
    send(effect, MSG_REGISTER_PROPERTY, 1, &d);

    describe(&d, "Pin Type", PROPERTY_PIN_FORMAT, sizeof(PinFormat), PROP_PIN_TYPE, NULL);
    send(effect, MSG_REGISTER_PROPERTY, 0, &d);
}

/* ---- creation and destruction ---- */

#if defined(FAULT_LEAKS_ON_DESTROY)
/* Fault: destruction forgets the work buffers of a prepared effect. */
static void ABI_MEMBER op_destroy(Other* effect) { (void)effect; }
#else
static void ABI_MEMBER op_destroy(Other* effect) { free_work(effect); }
#endif

#define OPERATION(function) ((Operation)(void (*)(void))(function))

static const Operation otherTable[SLOT_COUNT] = {
    OPERATION(op_destroy), OPERATION(op_get_name), OPERATION(op_prepare), OPERATION(op_process), OPERATION(op_end),
    OPERATION(op_get_pin_name),
#if defined(FAULT_SWAPPED_SLOTS)
    /* Fault: the two notices in each other's slots. */
    OPERATION(op_notify_b), OPERATION(op_notify_a),
#else
    OPERATION(op_notify_a), OPERATION(op_notify_b),
#endif
    OPERATION(op_input_count), OPERATION(op_output_count), OPERATION(op_set_property), OPERATION(op_get_property),
    OPERATION(op_get_default_pin_format),
#if defined(FAULT_TABLE_OUTSIDE)
    /* Fault: a slot that points into the C library instead of the module. */
    OPERATION(abs),
#else
    OPERATION(op_zero),
#endif
    OPERATION(op_reserved14), OPERATION(op_reserved15), OPERATION(op_reserved16), OPERATION(op_nothing),
    OPERATION(op_nothing), OPERATION(op_sample_rate), OPERATION(op_block_size), OPERATION(op_reserved21),
    OPERATION(op_apply_pin_format), OPERATION(op_reserved23), OPERATION(op_step_value), OPERATION(op_register_properties),
};

#if defined(FAULT_SHARED_OBJECT)
static Other sharedObject;
#endif

ABI_EXPORT EffectBase* LoadEffect(HostCallback callback, int32_t valueA, int32_t valueB)
{
#if defined(FAULT_SHARED_OBJECT)
    /* Fault: every LoadEffect hands out the one object. */
    Other* effect = &sharedObject;
    memset(effect, 0, sizeof *effect);
#else
    Other* effect = calloc(1, sizeof *effect);
    if (effect == NULL) return NULL;
#endif
    effect->base.table = otherTable;
    effect->base.hostCallback = callback;
    effect->base.hostValueA = valueA;
    effect->base.hostValueB = valueB;
    effect->base.reservedWordC = 2;
    LEVEL(effect) = 1.0;
    effect->channels = 2;
#if defined(FAULT_NOT_DETERMINISTIC)
    effect->noise = rand() * 1e-12;
#endif
#if defined(FAULT_PER_PROCESS_OUTPUT)
    /* Fault: the noise of the process, the same for every instance in it, so that only two processes differ. */
    effect->noise = (double)getpid() * 1e-9;
#endif
    effect->typeFlags = TYPE_NATIVE;
    for (int i = 0; i < 3; ++i) effect->flipChoices[i] = i;
#if defined(FAULT_MESSAGE_ON_CREATE)
    /* Fault: creation greets the host. */
    send(effect, MSG_HOST_NOTICE_A, 0, NULL);
#endif
    return &effect->base;
}

ABI_EXPORT int32_t UnLoadEffect(EffectBase* effect)
{
    if (effect == NULL) return 1;
    ((void (ABI_MEMBER*)(EffectBase*))effect->table[0])(effect);
#if !defined(FAULT_SHARED_OBJECT)
    free(effect);
#endif
    return 1;
}

ABI_EXPORT void ZQRAVKDefProps(char* name, int32_t* value, void* defaults)
{
    memcpy(name, "Other\0\0\0\0\0\0\0", 12);
    *value = 75;
#if defined(FAULT_DEFAULTS_NULL)
    /* Fault: the record is written without a look at whether there is one. */
#else
    if (defaults == NULL) return;
#endif
    const int32_t inputs = 2, outputs = 2, one = 1;
    memcpy((uint8_t*)defaults + 0, &inputs, 4);
    memcpy((uint8_t*)defaults + 4, &outputs, 4);
    memcpy((uint8_t*)defaults + 16, &one, 4);
#if defined(FAULT_DEFAULTS_OVERRUN)
    /* Fault: a word past the three that the module may write. */
    memcpy((uint8_t*)defaults + 20, &one, 4);
#endif
}

#if defined(FAULT_EXTRA_EXPORT)
/* Fault: a fourth export. */
ABI_EXPORT int32_t OtherEffectVersion(void) { return 1; }
#endif

#if defined(FAULT_PRINT_ON_LOAD)
/* Fault: the module greets whoever loads it. */
__attribute__((constructor)) static void greet(void) { printf("Other effect loaded\n"); }
#endif

#if defined(FAULT_CRASH_ON_LOAD)
/* Fault: loading the module reads through a null pointer. */
static int* volatile loadTable; /* volatile: the compiler may not drop the read */
__attribute__((constructor)) static void read_table(void) { loadTable[0] = *loadTable; }
#endif

#if defined(FAULT_LEAKS_ON_LOAD)
/* Fault: loading the module takes a block that unloading it never gives back. */
static void* volatile loadedTable; /* volatile: the compiler may not drop the block */
__attribute__((constructor)) static void take_table(void) { loadedTable = malloc(256); }
#endif
