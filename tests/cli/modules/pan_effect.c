/* "Pan": a small effect of the host interface with a layout of its own, for the tool's tests of hosting
 * modules that are not the gain effect. One input, two outputs, as the defaults record says; it announces
 * no counts and has no channel-count or pin-format property, so its pins are native reals always. Output 0
 * is the input times 1 - "Pan", output 1 the input times "Pan" (0 to 1, a half at first). Process returns
 * 0, which means nothing to a host. */
#include <stdlib.h>
#include <string.h>

#include "effect_abi.h"

enum { PROP_PAN = 3 };

/* The base comes first, so a pointer to it and a pointer to the whole effect are the same address.
   LoadEffect gives out the one, and the operations and UnLoadEffect's free rely on the other. */
typedef struct Pan {
    EffectBase base;
    double pan;
} Pan;

static int32_t send(Pan* effect, int32_t code, int32_t value, void* pointer)
{
    return effect->base.hostCallback(&effect->base, code, value, pointer);
}

/* These operations fill table slots for which this effect has nothing to do. They touch no state,
   and their answers are fixed. */
static void ABI_MEMBER op_nothing(Pan* effect) { (void)effect; }
static int32_t ABI_MEMBER op_zero(Pan* effect) { (void)effect; return 0; }
static int32_t ABI_MEMBER op_one_argument(Pan* effect, int32_t a) { (void)effect; (void)a; return 0; }
static int32_t ABI_MEMBER op_seven(Pan* effect, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                                   int32_t g)
{
    (void)effect; (void)a; (void)b; (void)c; (void)d; (void)e; (void)f; (void)g;
    return 1;
}
static int32_t ABI_MEMBER op_two(Pan* effect, int32_t a, int32_t b) { (void)effect; (void)a; (void)b; return 1; }
static void ABI_MEMBER op_two_void(Pan* effect, int32_t a, int32_t b) { (void)effect; (void)a; (void)b; }
static void ABI_MEMBER op_three(Pan* effect, int32_t a, int32_t b, int32_t c) { (void)effect; (void)a; (void)b; (void)c; }
static int32_t ABI_MEMBER op_eleven(Pan* effect, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                                    int32_t g, int32_t h, int32_t i, int32_t j, int32_t k)
{
    (void)effect; (void)a; (void)b; (void)c; (void)d; (void)e; (void)f; (void)g; (void)h; (void)i; (void)j; (void)k;
    return 0;
}
/* The host's own answer to the message goes back unchanged to whoever called the slot; so too in
   the two count operations. */
static int32_t ABI_MEMBER op_notify_a(Pan* effect) { return send(effect, MSG_HOST_NOTICE_A, 0, NULL); }
static int32_t ABI_MEMBER op_notify_b(Pan* effect) { return send(effect, MSG_HOST_NOTICE_B, 0, NULL); }
static int32_t ABI_MEMBER op_input_count(Pan* effect, int32_t value, void* pointer)
{
    return send(effect, MSG_SET_INPUT_COUNT, value, pointer);
}
static int32_t ABI_MEMBER op_output_count(Pan* effect, int32_t value, void* pointer)
{
    return send(effect, MSG_SET_OUTPUT_COUNT, value, pointer);
}
static int32_t ABI_MEMBER op_step_value(Pan* effect, int32_t id, int32_t a, int32_t b, double* value)
{
    (void)effect; (void)id; (void)a; (void)b; (void)value;
    return 0;
}
static int32_t ABI_MEMBER op_apply_pin_format(Pan* effect, int32_t a, int32_t b, PinFormat* format)
{
    (void)effect; (void)a; (void)b; (void)format;
    return 0;
}

static void ABI_MEMBER op_get_name(Pan* effect, char* text)
{
    (void)effect;
    /* The literal is padded to twelve bytes, so the whole field is written and no old text stays
       behind the name. The caller's buffer must hold twelve bytes. */
    memcpy(text, "Pan\0\0\0\0\0\0\0\0\0", 12);
}

/* Direction 0 is the input side, 1 the output side. For a pin that does not exist the answer is 0
   and the text is left as it was. */
static uint8_t ABI_MEMBER op_get_pin_name(Pan* effect, int32_t index, int32_t direction, char* text)
{
    (void)effect;
    if (direction == 0 && index == 0) strcpy(text, "Mono");
    else if (direction == 1 && index == 0) strcpy(text, "Left");
    else if (direction == 1 && index == 1) strcpy(text, "Right");
    else return 0;
    return 1;
}

static int32_t ABI_MEMBER op_get_default_pin_format(Pan* effect, int32_t ignored, int32_t direction, PinFormat* format)
{
    (void)ignored;
    if (direction != 0 && direction != 1) return -1;
    /* The 1 travels in the pointer argument itself and is not an address. The host's answer sets
       both counts below, so the pin's length is the host's choice. */
    const int32_t samples = send(effect, MSG_QUERY_SAMPLE_COUNT, 0, (void*)(intptr_t)1);
    format->typeFlags = TYPE_NATIVE;
    format->auxFlag = 0;
    format->sampleCount = samples;
    format->auxCount = samples;
    return direction;
}

/* The input's sample count rules the loop, so both output buffers must hold at least that many
   reals. With a pan of 0.25 a sample of 0.8 gives 0.6 on the left and 0.2 on the right. */
static int32_t ABI_MEMBER op_process(Pan* effect, PinFormat** inputs, PinFormat** outputs, int32_t ignored)
{
    (void)ignored;
    const double* in = inputs[0]->buffer;
    double* left = outputs[0]->buffer;
    double* right = outputs[1]->buffer;
    for (int32_t i = 0; i < inputs[0]->sampleCount; ++i) {
        /* Read before either output is written, so the right output still gets the input's value
           if the left one shares its buffer. */
        const double sample = in[i];
        left[i] = sample * (1.0 - effect->pan);
        right[i] = sample * effect->pan;
    }
    return 0;
}

static void ABI_MEMBER op_set_property(Pan* effect, int32_t id, void* value, int32_t quiet)
{
    if (id != PROP_PAN || value == NULL) return;
    double pan;
    memcpy(&pan, value, sizeof pan);
    /* Held to 0 to 1, so 1.5 is stored as 1. The store comes before the messages, so a host that
       reads the property back from its callback gets the new value. */
    effect->pan = pan < 0.0 ? 0.0 : pan > 1.0 ? 1.0 : pan;
    send(effect, MSG_PROPERTY_CHANGED, id, NULL);
    if (!quiet) send(effect, MSG_REPORT_PROPERTY_VALUE, id, value);
}

static int32_t ABI_MEMBER op_get_property(Pan* effect, int32_t id, void* value)
{
    /* An unknown id or a null target gives 0 and writes nothing. */
    if (id != PROP_PAN || value == NULL) return 0;
    memcpy(value, &effect->pan, sizeof effect->pan);
    return 1;
}

static void ABI_MEMBER op_register_properties(Pan* effect)
{
    /* Both records live on this stack frame, and the descriptor points to the range, so their
       addresses hold just for the length of the send below. */
    PropertyDescriptor d;
    RangeInfo r;
    memset(&r, 0, sizeof r);
    r.kind = COMPANION_RANGE;
    r.recordSize = sizeof r;
    r.rangeFlag = 1;
    r.maximum = 1.0;
    r.minimum = 0.0;
    memset(&d, 0, sizeof d);
    strcpy(d.name, "Pan");
    d.enabled = 1;
    d.typeCode = PROPERTY_REAL;
    d.valueSize = 8;
    d.propertyId = PROP_PAN;
    d.extra = &r;
    send(effect, MSG_REGISTER_PROPERTY, 1, &d);
}

/* The step through a function type without arguments keeps compilers from warning about the cast.
   A caller must still use the function's real signature. */
#define OPERATION(function) ((Operation)(void (*)(void))(function))

/* The position is the slot number: process stands at 3, the property setter at 10. An entry added
   or dropped in the middle would shift the later ones. */
static const Operation panTable[SLOT_COUNT] = {
    OPERATION(op_nothing), OPERATION(op_get_name), OPERATION(op_nothing), OPERATION(op_process),
    OPERATION(op_nothing), OPERATION(op_get_pin_name), OPERATION(op_notify_a), OPERATION(op_notify_b),
    OPERATION(op_input_count), OPERATION(op_output_count), OPERATION(op_set_property), OPERATION(op_get_property),
    OPERATION(op_get_default_pin_format), OPERATION(op_zero), OPERATION(op_one_argument), OPERATION(op_seven),
    OPERATION(op_two), OPERATION(op_nothing), OPERATION(op_nothing), OPERATION(op_two_void),
    OPERATION(op_two_void), OPERATION(op_three), OPERATION(op_apply_pin_format), OPERATION(op_eleven),
    OPERATION(op_step_value), OPERATION(op_register_properties),
};

ABI_EXPORT EffectBase* LoadEffect(HostCallback callback, int32_t valueA, int32_t valueB)
{
    /* Zeroed memory, so base fields not set below start at 0. The callback must be stored before
       an operation runs, since send calls through it. */
    Pan* effect = calloc(1, sizeof *effect);
    if (effect == NULL) return NULL;
    effect->base.table = panTable;
    effect->base.hostCallback = callback;
    effect->base.hostValueA = valueA;
    effect->base.hostValueB = valueB;
    effect->base.reservedWordC = 2;
    effect->pan = 0.5;
    return &effect->base;
}

ABI_EXPORT int32_t UnLoadEffect(EffectBase* effect)
{
    /* Frees the block LoadEffect allocated, through the base's address, which is the start of it. */
    free(effect);
    return 1;
}

ABI_EXPORT void ZQRAVKDefProps(char* name, int32_t* value, void* defaults)
{
    memcpy(name, "Pan\0\0\0\0\0\0\0\0\0", 12);
    *value = 75;
    /* The name and value are given even when the caller passes no defaults record. The record gets
       the input count at byte 0 and the output count at byte 4. */
    if (defaults == NULL) return;
    const int32_t inputs = 1, outputs = 2;
    memcpy((uint8_t*)defaults + 0, &inputs, 4);
    memcpy((uint8_t*)defaults + 4, &outputs, 4);
}
