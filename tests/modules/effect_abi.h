/* The host interface as a C module sees it: the records crossing the boundary, the host callback, and
 * the object layout a host expects (its first word the address of a table of 26 operations, each taking
 * the object first, which is how C++ member functions are called on x86-64 and i686 Linux). */
#ifndef EFFECT_ABI_H
#define EFFECT_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define ABI_MEMBER __attribute__((thiscall))
#else
#define ABI_MEMBER
#endif
#if defined(_WIN32)
#define ABI_EXPORT __declspec(dllexport)
#else
#define ABI_EXPORT __attribute__((visibility("default")))
#endif

enum {
    MSG_SET_INPUT_COUNT = 2, MSG_SET_OUTPUT_COUNT = 3, MSG_SET_INPUT_FORMAT = 6, MSG_SET_OUTPUT_FORMAT = 7,
    MSG_GET_DEFAULT_FORMAT = 8, MSG_QUERY_SAMPLE_COUNT = 11, MSG_REGISTER_PROPERTY = 27,
    MSG_PROPERTY_CHANGED = 29, MSG_HOST_NOTICE_A = 129, MSG_HOST_NOTICE_B = 130, MSG_BEGIN_PIN_UPDATE = 131,
    MSG_END_PIN_UPDATE = 132, MSG_REPORT_PROPERTY_VALUE = 134
};

enum { TYPE_NATIVE = 2, TYPE_INT32 = 4, TYPE_INT16 = 8, TYPE_INT8 = 16, TYPE_FLOAT32 = 32, TYPE_FLOAT64 = 64 };
enum { PROPERTY_INT32 = 4, PROPERTY_REAL = 7, PROPERTY_TOGGLE = 9, PROPERTY_PIN_FORMAT = 10 };
enum { COMPANION_RANGE = 1, COMPANION_LIST = 2, COMPANION_TOGGLE = 4 };
enum { SLOT_COUNT = 26 };

typedef struct PinFormat {
    void* buffer;
    int32_t typeFlags;
    uint8_t auxFlag;
    uint8_t unused0[3];
    int32_t sampleCount;
    int32_t auxCount;
    uint8_t unused1[40];
} PinFormat;

typedef struct PropertyDescriptor {
    char name[280];
    uint8_t enabled;
    uint8_t unused[3];
    int32_t typeCode;
    int32_t valueSize;
    int32_t propertyId;
    void* extra;
} PropertyDescriptor;

typedef struct RangeInfo {
    int32_t kind, recordSize;
    uint8_t rangeFlag;
    uint8_t unused[7];
    double maximum, minimum;
} RangeInfo;

typedef struct ListItem {
    char label[280];
    int32_t* valueAddress;
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint8_t unused[4];
#endif
} ListItem;

typedef struct ListInfo {
    int32_t kind, recordSize, itemCount;
    ListItem* items;
} ListInfo;

typedef struct ToggleInfo {
    int32_t kind, recordSize;
    char onLabel[280], offLabel[280];
    uint8_t unused[4];
} ToggleInfo;

_Static_assert(sizeof(PinFormat) == (sizeof(void*) == 4 ? 60 : 64), "PinFormat");
_Static_assert(sizeof(PropertyDescriptor) == (sizeof(void*) == 4 ? 300 : 304), "PropertyDescriptor");
_Static_assert(sizeof(RangeInfo) == 32 && sizeof(ListItem) == 288 && sizeof(ToggleInfo) == 572, "companions");
_Static_assert(sizeof(ListInfo) == (sizeof(void*) == 4 ? 16 : 24), "ListInfo");

struct EffectBase;
typedef int32_t (*HostCallback)(struct EffectBase* effect, int32_t code, int32_t value, void* pointer);
typedef void (*Operation)(void);  /* a table entry; cast to the operation's own type */

/* The base part every effect object starts with. */
typedef struct EffectBase {
    const Operation* table;
    HostCallback hostCallback;
    uint8_t reservedArea[12];
    uint8_t reservedFlag;
    int32_t hostValueA, reservedWordA, reservedWordB, hostValueB, reservedWordC;
} EffectBase;

#endif
