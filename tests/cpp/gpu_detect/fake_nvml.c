/* A stand-in for libnvidia-ml.so.1, for tests only (never installed). It exports the entry
 * points the probe looks up and is configured by the one variable KESTRUNE_FAKE_NVML, read at
 * every nvmlInit_v2:
 *
 *   entries separated by ';'
 *     init=CODE          nvmlInit_v2 returns CODE
 *     count=CODE         nvmlDeviceGetCount_v2 returns CODE
 *     driver=TEXT        the driver version text (default 550.54.14)
 *     driver_fail=CODE   nvmlSystemGetDriverVersion returns CODE
 *     log=PATH           append the name of every call to PATH, one per line
 *     gpu=KEY:VALUE,...  one device; keys name, total, free (bytes), major, minor, pci, and
 *                        fail, a '+'-joined list of handle, name, mem, cc, pci
 *   TEXT values are percent-decoded (%ff is the byte 0xff).
 *
 * Strings are copied like an adversarial library would: as many bytes as fit, with a NUL only
 * if there is room, so a long text leaves a buffer without a terminator. Compiling with
 * -DFAKE_NVML_OMIT_<entry point> leaves that entry point out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Return codes the fake hands back itself; any other code comes straight from the init, count and
   driver_fail entries. */
#define SUCCESS 0
#define ERROR_UNINITIALIZED 1
#define ERROR_INVALID_ARGUMENT 2
#define ERROR_INSUFFICIENT_SIZE 7
#define ERROR_UNKNOWN 999
#define ERROR_ARGUMENT_VERSION_MISMATCH 25

/* gpu entries past the sixteenth are dropped, and every decoded text holds at most MAX_TEXT - 1
   bytes plus its NUL. */
#define MAX_DEVICES 16
#define MAX_TEXT 512

/* One bit per failing call, OR-ed together in fake_device.fail; for example fail:name+pci gives 2
   | 16 = 18. */
enum { FAIL_HANDLE = 1, FAIL_NAME = 2, FAIL_MEM = 4, FAIL_CC = 8, FAIL_PCI = 16 };

/* One configured device. Its address is the handle the fake gives out, and fields never set stay
   zero because configure clears all state first. */
struct fake_device {
    char name[MAX_TEXT];
    unsigned long long total, free;
    int major, minor;
    char pci[MAX_TEXT];
    int fail;
};

/* Memory struct filled by nvmlDeviceGetMemoryInfo_v2; the caller must set version before the call,
   and the fake then writes total, free, used and reserved. */
struct memory_v2 {
    unsigned int version;
    unsigned long long total, reserved, free, used;
};

/* PCI struct of nvmlDeviceGetPciInfo_v3; only bus_id is written, every other field keeps what the
   caller put there. */
struct pci_info {
    char bus_id_legacy[16];
    unsigned int domain, bus, device, pci_device_id, pci_subsystem_id;
    char bus_id[32];
};

/* All fake state, wiped and rebuilt by configure at every nvmlInit_v2. initialised is set by a
   successful init and cleared by nvmlShutdown, and each entry point except init checks it. */
static struct {
    int initialised;
    int init_result, count_result, driver_result;
    char driver[MAX_TEXT];
    char log[MAX_TEXT];
    int device_count;
    struct fake_device devices[MAX_DEVICES];
} fake;

/* The log file is reopened in append mode for every call, so lines from successive inits and
   processes accumulate in one file; an empty path or a failed open skips logging silently. */
static void log_call(const char* name) {
    if (fake.log[0] == '\0') return;
    FILE* f = fopen(fake.log, "a");
    if (f == NULL) return;
    fprintf(f, "%s\n", name);
    fclose(f);
}

/* Gives the value of one hex digit in either case, or -1 so decode leaves a malformed escape as
   literal text. */
static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Percent-decodes [begin, end) into out (at most MAX_TEXT - 1 bytes, NUL-terminated). */
static void decode(const char* begin, const char* end, char* out) {
    size_t n = 0;
    /* n + 1 < MAX_TEXT keeps one byte for the terminator; longer input is cut off, not reported. */
    while (begin < end && n + 1 < MAX_TEXT) {
        /* An escape needs '%' and two hex digits inside the range: '%20' becomes a space, while
           '%zz' or a '%' within two bytes of the end is copied literally. */
        if (*begin == '%' && end - begin >= 3 && hex_value(begin[1]) >= 0 && hex_value(begin[2]) >= 0) {
            out[n++] = (char)(hex_value(begin[1]) * 16 + hex_value(begin[2]));
            begin += 3;
        } else {
            out[n++] = *begin++;
        }
    }
    out[n] = '\0';
}

/* Splits the raw fail value on '+' and ORs the flag of each word that matches exactly; unknown or
   empty words add nothing. */
static int fail_flags(const char* begin, const char* end) {
    static const struct { const char* word; int flag; } words[] = {
        {"handle", FAIL_HANDLE}, {"name", FAIL_NAME}, {"mem", FAIL_MEM}, {"cc", FAIL_CC}, {"pci", FAIL_PCI}};
    int flags = 0;
    while (begin < end) {
        const char* stop = memchr(begin, '+', (size_t)(end - begin));
        if (stop == NULL) stop = end;
        for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
            if ((size_t)(stop - begin) == strlen(words[i].word) && memcmp(begin, words[i].word, strlen(words[i].word)) == 0) {
                flags |= words[i].flag;
            }
        }
        /* After the last word begin moves one past end, which ends the loop. */
        begin = stop + 1;
    }
    return flags;
}

/* Claims the next device slot even when the value sets nothing, so 'gpu=' alone adds a zeroed
   device. */
static void parse_device(const char* begin, const char* end) {
    if (fake.device_count >= MAX_DEVICES) return;
    struct fake_device* d = &fake.devices[fake.device_count++];
    while (begin < end) {
        const char* stop = memchr(begin, ',', (size_t)(end - begin));
        if (stop == NULL) stop = end;
        /* The value is split on ',' and ':' before percent-decoding, so an encoded comma or colon
           can appear inside a name or PCI text; parts without a colon are skipped. */
        const char* colon = memchr(begin, ':', (size_t)(stop - begin));
        if (colon != NULL) {
            char key[16] = {0};
            char value[MAX_TEXT];
            /* Keys longer than 15 bytes are truncated and then match none of the names below. */
            memcpy(key, begin, (size_t)(colon - begin) < sizeof key - 1 ? (size_t)(colon - begin) : sizeof key - 1);
            decode(colon + 1, stop, value);
            /* fail is read from the raw text, so its words are not percent-decoded; non-numeric
               numbers become 0 through strtoull and atoi. */
            if (strcmp(key, "name") == 0) memcpy(d->name, value, sizeof value);
            else if (strcmp(key, "pci") == 0) memcpy(d->pci, value, sizeof value);
            else if (strcmp(key, "total") == 0) d->total = strtoull(value, NULL, 10);
            else if (strcmp(key, "free") == 0) d->free = strtoull(value, NULL, 10);
            else if (strcmp(key, "major") == 0) d->major = atoi(value);
            else if (strcmp(key, "minor") == 0) d->minor = atoi(value);
            else if (strcmp(key, "fail") == 0) d->fail = fail_flags(colon + 1, stop);
        }
        begin = stop + 1;
    }
}

/* Unused only in the variant without nvmlInit_v2. */
__attribute__((unused)) static void configure(void) {
    memset(&fake, 0, sizeof fake);
    strcpy(fake.driver, "550.54.14");
    const char* config = getenv("KESTRUNE_FAKE_NVML");
    if (config == NULL) return;
    const char* end = config + strlen(config);
    while (config < end) {
        const char* stop = strchr(config, ';');
        if (stop == NULL) stop = end;
        const char* eq = memchr(config, '=', (size_t)(stop - config));
        if (eq != NULL) {
            size_t key_length = (size_t)(eq - config);
            char value[MAX_TEXT];
/* Matches the whole key, so 'init' does not match 'initx' or 'in'. */
#define KEY_IS(k) (key_length == strlen(k) && memcmp(config, k, key_length) == 0)
            /* The gpu value is passed undecoded, since parse_device splits it first and decodes
               each value itself. */
            if (KEY_IS("gpu")) {
                parse_device(eq + 1, stop);
            } else {
                decode(eq + 1, stop, value);
                if (KEY_IS("init")) fake.init_result = atoi(value);
                else if (KEY_IS("count")) fake.count_result = atoi(value);
                else if (KEY_IS("driver")) memcpy(fake.driver, value, sizeof value);
                else if (KEY_IS("driver_fail")) fake.driver_result = atoi(value);
                else if (KEY_IS("log")) memcpy(fake.log, value, sizeof value);
            }
#undef KEY_IS
        }
        config = stop + 1;
    }
}

/* Copies text into a buffer of `length` bytes; NUL-terminated only if it fits. */
static void copy_text(char* buffer, unsigned int length, const char* text) {
    size_t n = strlen(text);
    if (n > length) n = length;
    memcpy(buffer, text, n);
    if (n < length) buffer[n] = '\0';
}

/* A handle is valid only if it is the address of one of the first device_count slots; any other
   pointer, NULL included, maps to NULL and the caller reports ERROR_INVALID_ARGUMENT. */
static struct fake_device* device_of(void* handle) {
    for (int i = 0; i < fake.device_count; ++i) {
        if (handle == (void*)&fake.devices[i]) return &fake.devices[i];
    }
    return NULL;
}

#ifndef FAKE_NVML_OMIT_nvmlInit_v2
/* configure runs before log_call, so the log path of this call's own configuration already
   applies. A configured init failure returns without marking the fake initialised, so later calls
   report ERROR_UNINITIALIZED. */
int nvmlInit_v2(void) {
    configure();
    log_call("nvmlInit_v2");
    if (fake.init_result != SUCCESS) return fake.init_result;
    fake.initialised = 1;
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlShutdown
/* A second shutdown, or one without a successful init, returns ERROR_UNINITIALIZED. */
int nvmlShutdown(void) {
    log_call("nvmlShutdown");
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    fake.initialised = 0;
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlDeviceGetCount_v2
int nvmlDeviceGetCount_v2(unsigned int* count) {
    log_call("nvmlDeviceGetCount_v2");
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (count == NULL) return ERROR_INVALID_ARGUMENT;
    /* A configured count failure is returned instead of the real device count. */
    if (fake.count_result != SUCCESS) return fake.count_result;
    *count = (unsigned int)fake.device_count;
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlDeviceGetHandleByIndex_v2
int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    log_call("nvmlDeviceGetHandleByIndex_v2");
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (device == NULL || index >= (unsigned int)fake.device_count) return ERROR_INVALID_ARGUMENT;
    if (fake.devices[index].fail & FAIL_HANDLE) return ERROR_UNKNOWN;
    *device = &fake.devices[index];
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlDeviceGetName
int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    log_call("nvmlDeviceGetName");
    struct fake_device* d = device_of(device);
    /* Checks run in a fixed order: uninitialised, then bad handle or buffer, then a buffer under
       96 bytes, then a configured failure. */
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (d == NULL || name == NULL) return ERROR_INVALID_ARGUMENT;
    if (length < 96) return ERROR_INSUFFICIENT_SIZE;
    if (d->fail & FAIL_NAME) return ERROR_UNKNOWN;
    copy_text(name, length, d->name);
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlDeviceGetMemoryInfo_v2
int nvmlDeviceGetMemoryInfo_v2(void* device, struct memory_v2* memory) {
    log_call("nvmlDeviceGetMemoryInfo_v2");
    struct fake_device* d = device_of(device);
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (d == NULL || memory == NULL) return ERROR_INVALID_ARGUMENT;
    /* The caller's version field must hold this exact value, otherwise nothing is written. */
    if (memory->version != 0x02000028u) return ERROR_ARGUMENT_VERSION_MISMATCH;
    if (d->fail & FAIL_MEM) return ERROR_UNKNOWN;
    memory->total = d->total;
    memory->free = d->free;
    /* used is derived as total - free, and reserved is always reported as 0. */
    memory->used = d->total - d->free;
    memory->reserved = 0;
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlDeviceGetCudaComputeCapability
int nvmlDeviceGetCudaComputeCapability(void* device, int* major, int* minor) {
    log_call("nvmlDeviceGetCudaComputeCapability");
    struct fake_device* d = device_of(device);
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (d == NULL || major == NULL || minor == NULL) return ERROR_INVALID_ARGUMENT;
    if (d->fail & FAIL_CC) return ERROR_UNKNOWN;
    *major = d->major;
    *minor = d->minor;
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlSystemGetDriverVersion
int nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    log_call("nvmlSystemGetDriverVersion");
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (version == NULL) return ERROR_INVALID_ARGUMENT;
    /* Buffers under 80 bytes are refused before any configured failure is reported. */
    if (length < 80) return ERROR_INSUFFICIENT_SIZE;
    if (fake.driver_result != SUCCESS) return fake.driver_result;
    copy_text(version, length, fake.driver);
    return SUCCESS;
}
#endif

#ifndef FAKE_NVML_OMIT_nvmlDeviceGetPciInfo_v3
int nvmlDeviceGetPciInfo_v3(void* device, struct pci_info* pci) {
    log_call("nvmlDeviceGetPciInfo_v3");
    struct fake_device* d = device_of(device);
    if (!fake.initialised) return ERROR_UNINITIALIZED;
    if (d == NULL || pci == NULL) return ERROR_INVALID_ARGUMENT;
    if (d->fail & FAIL_PCI) return ERROR_UNKNOWN;
    /* The PCI text is cut to the 32-byte bus_id, with no NUL when it is 32 bytes or longer. */
    copy_text(pci->bus_id, sizeof pci->bus_id, d->pci);
    return SUCCESS;
}
#endif
