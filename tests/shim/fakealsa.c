/* fakealsa: a libasound interposer that fakes sound cards and injects PCM faults.
 *
 * The test machines have no sound cards, and the user-space PCMs of the rig never suspend,
 * disconnect or fail in the middle of a transfer. This shim sits at the libasound boundary,
 * answers the handful of calls that card discovery and fault tests need from two text files,
 * and passes every other call (and every call it is not told to fake) to the real library.
 *
 * Using it
 *   (a) Linked into the test binary: kiv_link_fakealsa(target) in CMake adds the object files
 *       and exports the executable's symbols, so that a plug-in dlopen'ed with RTLD_LOCAL binds
 *       its snd_* references here. Works under ASan, valgrind and TSan.
 *   (b) Preloaded: LD_PRELOAD=<build>/tests/shim/libfakealsa.so (kiv_preload_fakealsa(test)
 *       sets RIG_SHIM and RIG_USE_SHIM=1 for with-rig.sh). Under ASan this needs
 *       ASAN_OPTIONS=verify_asan_link_order=0.
 *   Both files are re-read whenever they change (inode, size, mtime or ctime). To change one
 *   while a test runs, write a temporary file and rename it over the old one.
 *
 * $RIG_CARDS, the fake cards. Unset: card calls go to the real library. Set but absent or
 * empty: the machine has no card. One item per line, '#' starts a comment line:
 *   card N NAME...              NAME may hold blanks and be of any length
 *   pcm N DEV p|c|pc NAME...    a direction the device lacks answers -ENOENT (-2)
 *   fail FUNC N [DEV [p|c]] ERR answer ERR (a negative errno) instead, where
 *       FUNC is snd_card_next (N: the card it steps from, -1 for the first call),
 *       snd_ctl_open or snd_ctl_card_info (N: the card),
 *       snd_ctl_pcm_next_device (DEV: the device it steps from, -1 for the first call),
 *       snd_ctl_pcm_info (DEV and direction of the queried device);
 *       a DEV or direction left out matches every one.
 * snd_ctl_open("hw:N") of a described card gives a fake handle; for an undescribed card it
 * answers -ENOENT. Only snd_ctl_card_info, snd_ctl_pcm_next_device, snd_ctl_pcm_info and
 * snd_ctl_close may be used on a fake handle. The info records are filled in their kernel
 * layout, so the real getters work; the name getters return the full names, which the kernel
 * would cut at 31 and 79 bytes.
 *
 * $RIG_PCM_FAULTS, PCM faults. One rule per line, '#' starts a comment line:
 *   FUNC PCMGLOB VALUE COUNT [skip N]
 *   FUNC     snd_pcm_open snd_pcm_writei snd_pcm_mmap_writei snd_pcm_readi snd_pcm_mmap_readi
 *            snd_pcm_avail_update snd_pcm_state snd_pcm_resume snd_pcm_prepare snd_pcm_start
 *            snd_pcm_drain snd_pcm_delay snd_pcm_status
 *   PCMGLOB  fnmatch pattern on the name the program opened (hw:1,0) or on snd_pcm_name
 *            (rig_card1_0)
 *   VALUE    the result to answer instead of calling the library: an integer (-32 EPIPE,
 *            -86 ESTRPIPE, -11 EAGAIN, -19 ENODEV, 0, or a frame count for avail_update),
 *            a state name for snd_pcm_state (OPEN SETUP PREPARED RUNNING XRUN DRAINING PAUSED
 *            SUSPENDED DISCONNECTED), or "half": the real transfer with half the frames
 *            (avail_update: half of the real answer)
 *            For snd_pcm_delay and snd_pcm_status, VALUE is late:MS: the real call is made
 *            MS milliseconds late, as by a server that does not answer (MS 0: on time)
 *   COUNT    how many calls the rule answers, -1 for ever
 *   skip N   the first N calls that match the rule's FUNC and PCMGLOB pass untouched; every
 *            matching call counts, whichever rule answered it
 * Rules are tried in file order; the first one whose skip is over and whose count is not used
 * up answers the call. Counters start again whenever the file changes.
 * Each injection appends one line to $RIG_SHIM_LOG, e.g.
 *   snd_pcm_resume hw:1,0 -> injected -11
 *   snd_pcm_state hw:1,0 -> injected 4 (XRUN)
 *   snd_pcm_writei hw:1,0 -> injected half (240 of 480 frames) = 240
 *   snd_ctl_open hw:2 -> injected -19
 *
 * snd_pcm_resume of a test card (type rigcard) that is still waking from a requested suspend
 * answers -EAGAIN for it (logged as "snd_pcm_resume NAME -> card busy -11").
 *
 * Only the program's own calls are faked: libasound calls its exported functions through its
 * PLT, so the shim sees them too, and passes on every call made from libasound or from its
 * plug-ins. (A call that libasound makes as a tail call is seen as its caller's and may be
 * faked.) The real functions are looked up at first use, never linked: a plug-in dlopen'ed
 * RTLD_LOCAL keeps libasound out of the global scope, where RTLD_NEXT would look.
 */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- the real library ----------------------------------------------------------------------- */

static void* find_real(const char* name)
{
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn)
        return fn;
    void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) /* nobody loaded it yet: a program calling us without libasound */
        lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return NULL;
    fn = dlvsym(lib, name, "ALSA_0.9");
    if (!fn)
        fn = dlsym(lib, name);
    /* The NOLOAD handle only adds a reference; the library stays loaded by its user. */
    return fn;
}

static void* real_function(void* _Atomic* cache, const char* name)
{
    void* fn = atomic_load_explicit(cache, memory_order_acquire);
    if (!fn) {
        fn = find_real(name);
        if (!fn) {
            fprintf(stderr, "fakealsa: the real %s is not found: %s\n", name, dlerror());
            abort();
        }
        atomic_store_explicit(cache, fn, memory_order_release);
    }
    return fn;
}

#define REAL(name)                                                             \
    ((__typeof__(&name))({                                                     \
        static void* _Atomic cache_;                                           \
        real_function(&cache_, #name);                                         \
    }))

/* True for calls made by libasound itself or by one of its plug-ins. */
static int called_by_alsa(const void* return_address)
{
    Dl_info info;
    if (!dladdr(return_address, &info) || !info.dli_fname)
        return 0;
    const char* base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    return strncmp(base, "libasound.so", 12) == 0 || strncmp(base, "libasound_module_", 17) == 0 ||
           strstr(info.dli_fname, "/alsa-lib/") != NULL;
}

#define FROM_ALSA() called_by_alsa(__builtin_return_address(0))

/* ---- shared helpers ------------------------------------------------------------------------- */

static pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;

static void shim_log(const char* format, ...)
{
    const char* path = getenv("RIG_SHIM_LOG");
    if (!path || !*path)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (length > (int)sizeof line - 2)
        length = (int)sizeof line - 2;
    line[length++] = '\n';
    /* One append per line keeps the lines of concurrent threads whole. */
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, (size_t)length);
    (void)ignored;
    close(fd);
}

/* Identity of a watched file; a change of any field means it was rewritten. */
struct file_identity {
    int exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

/* True when the file is not what was read last; updates the identity. */
static int file_changed(const char* path, struct file_identity* known, int* first)
{
    struct file_identity now;
    memset(&now, 0, sizeof now);
    struct stat st;
    if (stat(path, &st) == 0) {
        now.exists = 1;
        now.dev = st.st_dev;
        now.ino = st.st_ino;
        now.size = st.st_size;
        now.mtime = st.st_mtim;
        now.ctime = st.st_ctim;
    }
    const int changed = *first || memcmp(&now, known, sizeof now) != 0;
    *known = now;
    *first = 0;
    return changed;
}

/* Calls fn for each line of the file that is neither blank nor a comment. */
static void for_each_line(const char* path, void (*fn)(char* line, int number, const char* path))
{
    FILE* file = fopen(path, "re");
    if (!file)
        return;
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    int number = 0;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        ++number;
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        char* start = line;
        while (isspace((unsigned char)*start))
            ++start;
        if (*start && *start != '#')
            fn(start, number, path);
    }
    free(line);
    fclose(file);
}

/* Next blank-separated word of *cursor, or NULL. */
static char* next_word(char** cursor)
{
    char* p = *cursor;
    while (isspace((unsigned char)*p))
        ++p;
    if (!*p)
        return NULL;
    char* word = p;
    while (*p && !isspace((unsigned char)*p))
        ++p;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return word;
}

/* The rest of the line after one separating blank run: a name that may hold blanks. */
static char* rest_of_line(char** cursor)
{
    char* p = *cursor;
    while (isspace((unsigned char)*p))
        ++p;
    *cursor = p + strlen(p);
    return p;
}

static int parse_long(const char* word, long* value)
{
    if (!word || !*word)
        return 0;
    char* end;
    errno = 0;
    *value = strtol(word, &end, 10);
    return errno == 0 && *end == '\0';
}

static void bad_line(const char* path, int number, const char* why)
{
    fprintf(stderr, "fakealsa: %s line %d ignored: %s\n", path, number, why);
}

static void copy_cut(unsigned char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    strncpy((char*)field, text, size - 1);
}

/* Full names handed out by the name getters. Interned, so that a pointer stays valid however
 * often the description changes; the set of distinct names of a test run is small. */
static char** names;
static size_t name_count;

static uint32_t intern_name(const char* text) /* state_mutex held */
{
    for (size_t i = 0; i < name_count; ++i) {
        if (strcmp(names[i], text) == 0)
            return (uint32_t)i;
    }
    char** grown = realloc(names, (name_count + 1) * sizeof *names);
    char* copy = strdup(text);
    if (!grown || !copy) {
        fprintf(stderr, "fakealsa: out of memory\n");
        abort();
    }
    names = grown;
    names[name_count] = copy;
    return (uint32_t)name_count++;
}

/* A fake info record carries the index of its full name in a reserved field, after this tag. */
static const char name_tag[8] = {'f', 'a', 'k', 'e', 'a', 'l', 's', 'a'};

struct name_mark {
    char tag[8];
    uint32_t index;
    uint32_t check; /* ~index: a stray tag alone does not pass */
};

static void mark_name(unsigned char* reserved, const char* text) /* state_mutex held */
{
    struct name_mark mark;
    memcpy(mark.tag, name_tag, sizeof mark.tag);
    mark.index = intern_name(text);
    mark.check = ~mark.index;
    memcpy(reserved, &mark, sizeof mark);
}

static const char* marked_name(const unsigned char* reserved)
{
    struct name_mark mark;
    memcpy(&mark, reserved, sizeof mark);
    if (memcmp(mark.tag, name_tag, sizeof mark.tag) != 0 || mark.check != ~mark.index)
        return NULL;
    const char* text = NULL;
    pthread_mutex_lock(&state_mutex);
    if (mark.index < name_count)
        text = names[mark.index];
    pthread_mutex_unlock(&state_mutex);
    return text;
}

/* ---- fake cards ----------------------------------------------------------------------------- */

/* Kernel layouts of the two info records (they are the library's opaque types). */
struct kernel_card_info {
    int card;
    int pad;
    unsigned char id[16];
    unsigned char driver[16];
    unsigned char name[32];
    unsigned char longname[80];
    unsigned char reserved_[16];
    unsigned char mixername[80];
    unsigned char components[128];
};

struct kernel_pcm_info {
    unsigned int device;
    unsigned int subdevice;
    int stream;
    int card;
    unsigned char id[64];
    unsigned char name[80];
    unsigned char subname[32];
    int dev_class;
    int dev_subclass;
    unsigned int subdevices_count;
    unsigned int subdevices_avail;
    unsigned char sync[16];
    unsigned char reserved[64];
};

enum { DIR_PLAYBACK = 1, DIR_CAPTURE = 2, ANY = INT_MIN };

enum card_function {
    FAKE_CARD_NEXT,
    FAKE_CTL_OPEN,
    FAKE_CTL_CARD_INFO,
    FAKE_CTL_PCM_NEXT_DEVICE,
    FAKE_CTL_PCM_INFO,
    CARD_FUNCTION_COUNT
};

static const char* const card_function_names[CARD_FUNCTION_COUNT] = {
    "snd_card_next", "snd_ctl_open", "snd_ctl_card_info", "snd_ctl_pcm_next_device", "snd_ctl_pcm_info",
};

struct fake_card {
    int number;
    char* name;
};

struct fake_pcm {
    int card;
    int device;
    int directions; /* DIR_PLAYBACK | DIR_CAPTURE */
    char* name;
};

struct card_failure {
    enum card_function function;
    int card;
    int device;    /* ANY when left out */
    int direction; /* ANY when left out */
    int error;
};

struct card_description {
    struct fake_card* cards;
    size_t card_count;
    struct fake_pcm* pcms;
    size_t pcm_count;
    struct card_failure* failures;
    size_t failure_count;
};

static struct card_description cards;
static struct file_identity cards_identity;
static int cards_first_read = 1;

static void* grow(void* array, size_t count, size_t size)
{
    void* grown = realloc(array, (count + 1) * size);
    if (!grown) {
        fprintf(stderr, "fakealsa: out of memory\n");
        abort();
    }
    return grown;
}

static void clear_cards(void)
{
    for (size_t i = 0; i < cards.card_count; ++i)
        free(cards.cards[i].name);
    for (size_t i = 0; i < cards.pcm_count; ++i)
        free(cards.pcms[i].name);
    free(cards.cards);
    free(cards.pcms);
    free(cards.failures);
    memset(&cards, 0, sizeof cards);
}

static int parse_directions(const char* word)
{
    if (!word)
        return 0;
    if (strcmp(word, "p") == 0)
        return DIR_PLAYBACK;
    if (strcmp(word, "c") == 0)
        return DIR_CAPTURE;
    if (strcmp(word, "pc") == 0 || strcmp(word, "cp") == 0)
        return DIR_PLAYBACK | DIR_CAPTURE;
    return 0;
}

static void parse_card_line(char* line, int number, const char* path)
{
    char* cursor = line;
    const char* keyword = next_word(&cursor);
    long card;
    if (strcmp(keyword, "card") == 0) {
        if (!parse_long(next_word(&cursor), &card) || card < 0)
            return bad_line(path, number, "card N NAME");
        cards.cards = grow(cards.cards, cards.card_count, sizeof *cards.cards);
        cards.cards[cards.card_count].number = (int)card;
        cards.cards[cards.card_count].name = strdup(rest_of_line(&cursor));
        ++cards.card_count;
    } else if (strcmp(keyword, "pcm") == 0) {
        long device;
        if (!parse_long(next_word(&cursor), &card) || !parse_long(next_word(&cursor), &device) || device < 0)
            return bad_line(path, number, "pcm N DEV p|c|pc NAME");
        const int directions = parse_directions(next_word(&cursor));
        if (!directions)
            return bad_line(path, number, "direction must be p, c or pc");
        cards.pcms = grow(cards.pcms, cards.pcm_count, sizeof *cards.pcms);
        cards.pcms[cards.pcm_count] =
            (struct fake_pcm){(int)card, (int)device, directions, strdup(rest_of_line(&cursor))};
        ++cards.pcm_count;
    } else if (strcmp(keyword, "fail") == 0) {
        const char* function_name = next_word(&cursor);
        int function = -1;
        for (int f = 0; function_name && f < CARD_FUNCTION_COUNT; ++f) {
            if (strcmp(function_name, card_function_names[f]) == 0)
                function = f;
        }
        if (function < 0)
            return bad_line(path, number, "unknown FUNC");
        /* The words after FUNC: N [DEV [p|c]] ERR, the last one always the error. */
        char* words[4];
        int count = 0;
        char* word;
        while (count < 4 && (word = next_word(&cursor)))
            words[count++] = word;
        long values[2];
        long error;
        if (count < 2 || next_word(&cursor) || !parse_long(words[0], &values[0]) ||
            !parse_long(words[count - 1], &error) || error >= 0)
            return bad_line(path, number, "fail FUNC N [DEV [p|c]] ERR (ERR negative)");
        struct card_failure failure = {(enum card_function)function, (int)values[0], ANY, ANY, (int)error};
        if (count >= 3) {
            if (!parse_long(words[1], &values[1]))
                return bad_line(path, number, "DEV must be a number");
            failure.device = (int)values[1];
        }
        if (count == 4) {
            failure.direction = parse_directions(words[2]);
            if (failure.direction != DIR_PLAYBACK && failure.direction != DIR_CAPTURE)
                return bad_line(path, number, "direction must be p or c");
        }
        cards.failures = grow(cards.failures, cards.failure_count, sizeof *cards.failures);
        cards.failures[cards.failure_count++] = failure;
    } else {
        bad_line(path, number, "unknown keyword");
    }
}

/* Takes state_mutex and brings the description up to date; NULL (and the mutex released) when
 * RIG_CARDS is unset and card calls belong to the real library. */
static const struct card_description* lock_cards(void)
{
    const char* path = getenv("RIG_CARDS");
    if (!path || !*path)
        return NULL;
    pthread_mutex_lock(&state_mutex);
    if (file_changed(path, &cards_identity, &cards_first_read)) {
        clear_cards();
        for_each_line(path, parse_card_line);
    }
    return &cards;
}

static void unlock_cards(void)
{
    pthread_mutex_unlock(&state_mutex);
}

static const struct fake_card* find_card(const struct card_description* d, int number)
{
    for (size_t i = 0; i < d->card_count; ++i) {
        if (d->cards[i].number == number)
            return &d->cards[i];
    }
    return NULL;
}

static const struct fake_pcm* find_pcm(const struct card_description* d, int card, int device)
{
    for (size_t i = 0; i < d->pcm_count; ++i) {
        if (d->pcms[i].card == card && d->pcms[i].device == device)
            return &d->pcms[i];
    }
    return NULL;
}

/* The injected error for this call, 0 for none. */
static int card_failure(const struct card_description* d, enum card_function function, int card, int device,
                        int direction)
{
    for (size_t i = 0; i < d->failure_count; ++i) {
        const struct card_failure* f = &d->failures[i];
        if (f->function == function && f->card == card && (f->device == ANY || f->device == device) &&
            (f->direction == ANY || f->direction == direction))
            return f->error;
    }
    return 0;
}

/* Fake control handles. The pointer is handed out as a snd_ctl_t*, which stays opaque. */
struct fake_ctl {
    int card;
    struct fake_ctl* next;
};

static struct fake_ctl* open_ctls; /* state_mutex */

static struct fake_ctl* find_ctl(const void* handle) /* state_mutex held */
{
    for (struct fake_ctl* c = open_ctls; c; c = c->next) {
        if ((const void*)c == handle)
            return c;
    }
    return NULL;
}

/* The fake card behind a handle, with state_mutex held and the description locked; NULL (and
 * nothing held) for a real handle. */
static const struct card_description* lock_fake_ctl(snd_ctl_t* ctl, int* card)
{
    pthread_mutex_lock(&state_mutex);
    const struct fake_ctl* fake = find_ctl(ctl);
    if (!fake) {
        pthread_mutex_unlock(&state_mutex);
        return NULL;
    }
    *card = fake->card;
    pthread_mutex_unlock(&state_mutex);
    const struct card_description* d = lock_cards();
    if (!d) {
        /* RIG_CARDS went away under an open fake handle: an empty machine. */
        pthread_mutex_lock(&state_mutex);
        clear_cards();
        return &cards;
    }
    return d;
}

int snd_card_next(int* card)
{
    if (FROM_ALSA() || !card)
        return REAL(snd_card_next)(card);
    const struct card_description* d = lock_cards();
    if (!d)
        return REAL(snd_card_next)(card);
    const int from = *card;
    const int error = card_failure(d, FAKE_CARD_NEXT, from, ANY, ANY);
    int next = -1;
    if (!error) {
        for (size_t i = 0; i < d->card_count; ++i) {
            const int n = d->cards[i].number;
            if (n > from && (next < 0 || n < next))
                next = n;
        }
        *card = next;
    }
    unlock_cards();
    if (error)
        shim_log("snd_card_next %d -> injected %d", from, error);
    return error;
}

/* Card number of a "hw:N" name, or -1. */
static int hw_card_number(const char* name)
{
    if (!name || strncmp(name, "hw:", 3) != 0 || !isdigit((unsigned char)name[3]))
        return -1;
    long number;
    if (!parse_long(name + 3, &number) || number > INT_MAX)
        return -1;
    return (int)number;
}

int snd_ctl_open(snd_ctl_t** ctl, const char* name, int mode)
{
    const int card = hw_card_number(name);
    if (card < 0 || FROM_ALSA() || !ctl)
        return REAL(snd_ctl_open)(ctl, name, mode);
    const struct card_description* d = lock_cards();
    if (!d)
        return REAL(snd_ctl_open)(ctl, name, mode);
    int error = card_failure(d, FAKE_CTL_OPEN, card, ANY, ANY);
    const int injected = error != 0;
    if (!error && !find_card(d, card))
        error = -ENOENT;
    if (!error) {
        struct fake_ctl* fake = calloc(1, sizeof *fake);
        if (!fake) {
            error = -ENOMEM;
        } else {
            fake->card = card;
            fake->next = open_ctls;
            open_ctls = fake;
            *ctl = (snd_ctl_t*)fake;
        }
    }
    unlock_cards();
    if (injected)
        shim_log("snd_ctl_open %s -> injected %d", name, error);
    return error;
}

int snd_ctl_close(snd_ctl_t* ctl)
{
    pthread_mutex_lock(&state_mutex);
    for (struct fake_ctl** link = &open_ctls; *link; link = &(*link)->next) {
        if ((void*)*link == (void*)ctl) {
            struct fake_ctl* fake = *link;
            *link = fake->next;
            pthread_mutex_unlock(&state_mutex);
            free(fake);
            return 0;
        }
    }
    pthread_mutex_unlock(&state_mutex);
    return REAL(snd_ctl_close)(ctl);
}

/* The records are written in their kernel layout; refuse if the library's idea differs. */
static int layouts_match(void)
{
    return REAL(snd_ctl_card_info_sizeof)() == sizeof(struct kernel_card_info) &&
           REAL(snd_pcm_info_sizeof)() == sizeof(struct kernel_pcm_info);
}

int snd_ctl_card_info(snd_ctl_t* ctl, snd_ctl_card_info_t* info)
{
    int card;
    const struct card_description* d = lock_fake_ctl(ctl, &card);
    if (!d)
        return REAL(snd_ctl_card_info)(ctl, info);
    int error = card_failure(d, FAKE_CTL_CARD_INFO, card, ANY, ANY);
    const int injected = error != 0;
    const struct fake_card* fake = find_card(d, card);
    if (!error && !fake)
        error = -ENODEV; /* unplugged while the handle was open */
    if (!error && !layouts_match())
        error = -ENXIO;
    if (!error) {
        struct kernel_card_info* k = (struct kernel_card_info*)info;
        memset(k, 0, sizeof *k);
        k->card = card;
        snprintf((char*)k->id, sizeof k->id, "Rig%d", card);
        copy_cut(k->driver, sizeof k->driver, "RigFake");
        copy_cut(k->name, sizeof k->name, fake->name);
        copy_cut(k->longname, sizeof k->longname, fake->name);
        copy_cut(k->mixername, sizeof k->mixername, fake->name);
        mark_name(k->reserved_, fake->name);
    }
    unlock_cards();
    if (injected)
        shim_log("snd_ctl_card_info hw:%d -> injected %d", card, error);
    return error;
}

const char* snd_ctl_card_info_get_name(const snd_ctl_card_info_t* info)
{
    const char* full = info ? marked_name(((const struct kernel_card_info*)info)->reserved_) : NULL;
    return full ? full : REAL(snd_ctl_card_info_get_name)(info);
}

int snd_ctl_pcm_next_device(snd_ctl_t* ctl, int* device)
{
    int card;
    const struct card_description* d = lock_fake_ctl(ctl, &card);
    if (!d)
        return REAL(snd_ctl_pcm_next_device)(ctl, device);
    const int from = *device;
    int error = card_failure(d, FAKE_CTL_PCM_NEXT_DEVICE, card, from, ANY);
    const int injected = error != 0;
    if (!error && !find_card(d, card))
        error = -ENODEV;
    if (!error) {
        int next = -1;
        for (size_t i = 0; i < d->pcm_count; ++i) {
            const struct fake_pcm* p = &d->pcms[i];
            if (p->card == card && p->device > from && (next < 0 || p->device < next))
                next = p->device;
        }
        *device = next;
    }
    unlock_cards();
    if (injected)
        shim_log("snd_ctl_pcm_next_device hw:%d %d -> injected %d", card, from, error);
    return error;
}

int snd_ctl_pcm_info(snd_ctl_t* ctl, snd_pcm_info_t* info)
{
    int card;
    const struct card_description* d = lock_fake_ctl(ctl, &card);
    if (!d)
        return REAL(snd_ctl_pcm_info)(ctl, info);
    /* What the caller asked for, set through the real setters. */
    const int device = (int)REAL(snd_pcm_info_get_device)(info);
    const int subdevice = (int)REAL(snd_pcm_info_get_subdevice)(info);
    const snd_pcm_stream_t stream = REAL(snd_pcm_info_get_stream)(info);
    const int direction = stream == SND_PCM_STREAM_CAPTURE ? DIR_CAPTURE : DIR_PLAYBACK;
    int error = card_failure(d, FAKE_CTL_PCM_INFO, card, device, direction);
    const int injected = error != 0;
    const struct fake_pcm* pcm = find_pcm(d, card, device);
    if (!error && !find_card(d, card))
        error = -ENODEV;
    if (!error && (!pcm || !(pcm->directions & direction) || subdevice != 0))
        error = -ENOENT;
    if (!error && !layouts_match())
        error = -ENXIO;
    if (!error) {
        struct kernel_pcm_info* k = (struct kernel_pcm_info*)info;
        memset(k, 0, sizeof *k);
        k->device = (unsigned int)device;
        k->subdevice = 0;
        k->stream = (int)stream;
        k->card = card;
        snprintf((char*)k->id, sizeof k->id, "Rig PCM %d", device);
        copy_cut(k->name, sizeof k->name, pcm->name);
        copy_cut(k->subname, sizeof k->subname, "subdevice #0");
        k->subdevices_count = 1;
        k->subdevices_avail = 1;
        mark_name(k->reserved, pcm->name);
    }
    unlock_cards();
    if (injected)
        shim_log("snd_ctl_pcm_info hw:%d,%d %s -> injected %d", card, device, direction == DIR_CAPTURE ? "c" : "p",
                 error);
    return error;
}

const char* snd_pcm_info_get_name(const snd_pcm_info_t* info)
{
    const char* full = info ? marked_name(((const struct kernel_pcm_info*)info)->reserved) : NULL;
    return full ? full : REAL(snd_pcm_info_get_name)(info);
}

/* ---- PCM faults ----------------------------------------------------------------------------- */

enum pcm_function {
    PCM_OPEN,
    PCM_WRITEI,
    PCM_MMAP_WRITEI,
    PCM_READI,
    PCM_MMAP_READI,
    PCM_AVAIL_UPDATE,
    PCM_STATE,
    PCM_RESUME,
    PCM_PREPARE,
    PCM_START,
    PCM_DRAIN,
    PCM_DELAY,
    PCM_STATUS,
    PCM_FUNCTION_COUNT
};

static const char* const pcm_function_names[PCM_FUNCTION_COUNT] = {
    "snd_pcm_open",  "snd_pcm_writei", "snd_pcm_mmap_writei", "snd_pcm_readi",   "snd_pcm_mmap_readi",
    "snd_pcm_avail_update", "snd_pcm_state", "snd_pcm_resume", "snd_pcm_prepare", "snd_pcm_start",
    "snd_pcm_drain", "snd_pcm_delay", "snd_pcm_status",
};

static const char* const state_names[] = {
    "OPEN", "SETUP", "PREPARED", "RUNNING", "XRUN", "DRAINING", "PAUSED", "SUSPENDED", "DISCONNECTED",
};
enum { STATE_NAME_COUNT = sizeof state_names / sizeof state_names[0] };

struct pcm_rule {
    enum pcm_function function;
    char* glob;
    int half;
    long value;
    long late_ms; /* late:MS, the real call made after that long */
    long count; /* -1: for ever */
    long skip;
    long seen;     /* matching calls so far */
    long answered; /* calls this rule answered */
};

static struct pcm_rule* rules;
static size_t rule_count;
static struct file_identity faults_identity;
static int faults_first_read = 1;

/* The name each PCM was opened with: snd_pcm_name may name a slave instead (hw:1,0 opened
 * through a pass-through plug-in reports rig_card1_0). */
struct opened_pcm {
    snd_pcm_t* pcm;
    char* name;
};
static struct opened_pcm* opened;
static size_t opened_count;

static void clear_rules(void)
{
    for (size_t i = 0; i < rule_count; ++i)
        free(rules[i].glob);
    free(rules);
    rules = NULL;
    rule_count = 0;
}

static void parse_rule_line(char* line, int number, const char* path)
{
    char* cursor = line;
    const char* function_name = next_word(&cursor);
    const char* glob = next_word(&cursor);
    const char* value_word = next_word(&cursor);
    const char* count_word = next_word(&cursor);
    int function = -1;
    for (int f = 0; f < PCM_FUNCTION_COUNT; ++f) {
        if (strcmp(function_name, pcm_function_names[f]) == 0)
            function = f;
    }
    if (function < 0)
        return bad_line(path, number, "unknown FUNC");
    struct pcm_rule rule = {(enum pcm_function)function, NULL, 0, 0, 0, 0, 0, 0, 0};
    if (!glob || !value_word || !parse_long(count_word, &rule.count) || rule.count < -1)
        return bad_line(path, number, "FUNC PCMGLOB VALUE COUNT [skip N]");
    const int reports = function == PCM_DELAY || function == PCM_STATUS;
    if (reports) {
        if (strncmp(value_word, "late:", 5) != 0 || !parse_long(value_word + 5, &rule.late_ms) || rule.late_ms < 0)
            return bad_line(path, number, "VALUE of snd_pcm_delay and snd_pcm_status: late:MS");
    } else if (strcmp(value_word, "half") == 0) {
        rule.half = 1;
        if (function != PCM_WRITEI && function != PCM_MMAP_WRITEI && function != PCM_READI &&
            function != PCM_MMAP_READI && function != PCM_AVAIL_UPDATE)
            return bad_line(path, number, "half is for transfers and avail_update");
    } else if (!parse_long(value_word, &rule.value)) {
        int state = -1;
        for (int s = 0; s < STATE_NAME_COUNT; ++s) {
            if (strcmp(value_word, state_names[s]) == 0)
                state = s;
        }
        if (state < 0 || function != PCM_STATE)
            return bad_line(path, number, "VALUE: a number, a state name for snd_pcm_state, or half");
        rule.value = state;
    }
    if (function == PCM_OPEN && rule.value >= 0)
        return bad_line(path, number, "snd_pcm_open can only be made to fail");
    const char* skip_word = next_word(&cursor);
    if (skip_word) {
        if (strcmp(skip_word, "skip") != 0 || !parse_long(next_word(&cursor), &rule.skip) || rule.skip < 0 ||
            next_word(&cursor))
            return bad_line(path, number, "only \"skip N\" may follow COUNT");
    }
    rule.glob = strdup(glob);
    rules = grow(rules, rule_count, sizeof *rules);
    rules[rule_count++] = rule;
}

/* What a matching rule asks for. */
struct injection {
    int active;
    int half;
    long value;
    long late_ms;
    char name[256]; /* the PCM's name for the log */
};

/* Decides one call of function on pcm (NULL for snd_pcm_open, which matches opened_name). */
static struct injection decide(enum pcm_function function, snd_pcm_t* pcm, const char* opened_name)
{
    struct injection result;
    memset(&result, 0, sizeof result);
    const char* path = getenv("RIG_PCM_FAULTS");
    if (!path || !*path)
        return result;
    pthread_mutex_lock(&state_mutex);
    if (file_changed(path, &faults_identity, &faults_first_read)) {
        clear_rules();
        for_each_line(path, parse_rule_line);
    }
    int wanted = 0;
    for (size_t i = 0; i < rule_count && !wanted; ++i)
        wanted = rules[i].function == function;
    if (!wanted) {
        pthread_mutex_unlock(&state_mutex);
        return result;
    }
    if (pcm) {
        for (size_t i = 0; i < opened_count && !opened_name; ++i) {
            if (opened[i].pcm == pcm)
                opened_name = opened[i].name;
        }
    }
    const char* library_name = pcm ? REAL(snd_pcm_name)(pcm) : NULL;
    if (!opened_name)
        opened_name = library_name ? library_name : "?";
    for (size_t i = 0; i < rule_count; ++i) {
        struct pcm_rule* rule = &rules[i];
        if (rule->function != function)
            continue;
        if (fnmatch(rule->glob, opened_name, 0) != 0 && (!library_name || fnmatch(rule->glob, library_name, 0) != 0))
            continue;
        if (++rule->seen <= rule->skip || result.active)
            continue;
        if (rule->count != -1 && rule->answered >= rule->count)
            continue;
        ++rule->answered;
        result.active = 1;
        result.half = rule->half;
        result.value = rule->value;
        result.late_ms = rule->late_ms;
    }
    snprintf(result.name, sizeof result.name, "%s", opened_name);
    pthread_mutex_unlock(&state_mutex);
    return result;
}

static void log_value(enum pcm_function function, const struct injection* injection)
{
    shim_log("%s %s -> injected %ld", pcm_function_names[function], injection->name, injection->value);
}

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    if (FROM_ALSA() || !pcm || !name)
        return REAL(snd_pcm_open)(pcm, name, stream, mode);
    const struct injection injection = decide(PCM_OPEN, NULL, name);
    if (injection.active) {
        log_value(PCM_OPEN, &injection);
        return (int)injection.value;
    }
    const int result = REAL(snd_pcm_open)(pcm, name, stream, mode);
    if (result == 0) {
        pthread_mutex_lock(&state_mutex);
        opened = grow(opened, opened_count, sizeof *opened);
        opened[opened_count].pcm = *pcm;
        opened[opened_count].name = strdup(name);
        ++opened_count;
        pthread_mutex_unlock(&state_mutex);
    }
    return result;
}

int snd_pcm_close(snd_pcm_t* pcm)
{
    pthread_mutex_lock(&state_mutex);
    for (size_t i = 0; i < opened_count; ++i) {
        if (opened[i].pcm == pcm) {
            free(opened[i].name);
            opened[i] = opened[--opened_count];
            break;
        }
    }
    pthread_mutex_unlock(&state_mutex);
    return REAL(snd_pcm_close)(pcm);
}

/* The four transfers share one shape: answer a value, or do the real transfer with half. */
#define FAKE_TRANSFER(fn, function, buffer_type)                                                        \
    snd_pcm_sframes_t fn(snd_pcm_t* pcm, buffer_type buffer, snd_pcm_uframes_t size)                    \
    {                                                                                                   \
        if (FROM_ALSA())                                                                                \
            return REAL(fn)(pcm, buffer, size);                                                         \
        const struct injection injection = decide(function, pcm, NULL);                                 \
        if (!injection.active)                                                                          \
            return REAL(fn)(pcm, buffer, size);                                                         \
        if (!injection.half) {                                                                          \
            log_value(function, &injection);                                                            \
            return (snd_pcm_sframes_t)injection.value;                                                  \
        }                                                                                               \
        /* At least one frame, so that a loop over short transfers still gets on. */                  \
        const snd_pcm_uframes_t half = size > 1 ? size / 2 : size;                                      \
        const snd_pcm_sframes_t result = REAL(fn)(pcm, buffer, half);                                   \
        shim_log("%s %s -> injected half (%lu of %lu frames) = %ld", #fn, injection.name,               \
                 (unsigned long)half, (unsigned long)size, (long)result);                               \
        return result;                                                                                  \
    }

FAKE_TRANSFER(snd_pcm_writei, PCM_WRITEI, const void*)
FAKE_TRANSFER(snd_pcm_mmap_writei, PCM_MMAP_WRITEI, const void*)
FAKE_TRANSFER(snd_pcm_readi, PCM_READI, void*)
FAKE_TRANSFER(snd_pcm_mmap_readi, PCM_MMAP_READI, void*)

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm)
{
    if (FROM_ALSA())
        return REAL(snd_pcm_avail_update)(pcm);
    const struct injection injection = decide(PCM_AVAIL_UPDATE, pcm, NULL);
    if (!injection.active)
        return REAL(snd_pcm_avail_update)(pcm);
    if (!injection.half) {
        log_value(PCM_AVAIL_UPDATE, &injection);
        return (snd_pcm_sframes_t)injection.value;
    }
    snd_pcm_sframes_t avail = REAL(snd_pcm_avail_update)(pcm);
    const snd_pcm_sframes_t real = avail;
    if (avail > 0)
        avail /= 2;
    shim_log("snd_pcm_avail_update %s -> injected half (of %ld) = %ld", injection.name, (long)real, (long)avail);
    return avail;
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm)
{
    if (FROM_ALSA())
        return REAL(snd_pcm_state)(pcm);
    const struct injection injection = decide(PCM_STATE, pcm, NULL);
    if (!injection.active)
        return REAL(snd_pcm_state)(pcm);
    if (injection.value >= 0 && injection.value < STATE_NAME_COUNT)
        shim_log("snd_pcm_state %s -> injected %ld (%s)", injection.name, injection.value,
                 state_names[injection.value]);
    else
        log_value(PCM_STATE, &injection);
    return (snd_pcm_state_t)injection.value;
}

/* The plain calls: answer a value instead of calling the library. */
#define FAKE_PLAIN(fn, function)                                                                        \
    int fn(snd_pcm_t* pcm)                                                                              \
    {                                                                                                   \
        if (FROM_ALSA())                                                                                \
            return REAL(fn)(pcm);                                                                       \
        const struct injection injection = decide(function, pcm, NULL);                                 \
        if (!injection.active)                                                                          \
            return REAL(fn)(pcm);                                                                       \
        log_value(function, &injection);                                                                \
        return (int)injection.value;                                                                    \
    }

/* The rig's test card (tests/card) suspends on request and stays busy for a few resumes, but
 * the I/O plug-in API drops its resume callback's answer. The card module tells the shim
 * instead; found by its soname among the loaded objects, it is never loaded from here. */
static int card_resume_busy(snd_pcm_t* pcm)
{
    void* card = dlopen("libasound_module_pcm_rigcard.so", RTLD_NOW | RTLD_NOLOAD);
    if (!card)
        return 0;
    int (*busy)(snd_pcm_t*) = (int (*)(snd_pcm_t*))dlsym(card, "rigcard_resume_busy");
    const int answer = busy ? busy(pcm) : 0;
    dlclose(card);
    return answer;
}

int snd_pcm_resume(snd_pcm_t* pcm)
{
    if (FROM_ALSA())
        return REAL(snd_pcm_resume)(pcm);
    const struct injection injection = decide(PCM_RESUME, pcm, NULL);
    if (injection.active) {
        log_value(PCM_RESUME, &injection);
        return (int)injection.value;
    }
    if (card_resume_busy(pcm)) {
        char name[256];
        snprintf(name, sizeof name, "%s", "?");
        pthread_mutex_lock(&state_mutex);
        for (size_t i = 0; i < opened_count; ++i) {
            if (opened[i].pcm == pcm)
                snprintf(name, sizeof name, "%s", opened[i].name);
        }
        pthread_mutex_unlock(&state_mutex);
        shim_log("snd_pcm_resume %s -> card busy -11", name);
        return -EAGAIN;
    }
    return REAL(snd_pcm_resume)(pcm);
}
FAKE_PLAIN(snd_pcm_prepare, PCM_PREPARE)
FAKE_PLAIN(snd_pcm_start, PCM_START)
FAKE_PLAIN(snd_pcm_drain, PCM_DRAIN)

/* A report that a sound server answers late, or only when its client library gives up: the
 * real call, made once late_ms have passed. */
static void wait_late(enum pcm_function function, const struct injection* injection)
{
    shim_log("%s %s -> injected late %ld ms", pcm_function_names[function], injection->name, injection->late_ms);
    const struct timespec pause = {injection->late_ms / 1000, (injection->late_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* The two reports share one shape: the real call, late if a rule says so. */
#define FAKE_REPORT(fn, function, out_type)                                                             \
    int fn(snd_pcm_t* pcm, out_type out)                                                                \
    {                                                                                                   \
        if (FROM_ALSA())                                                                                \
            return REAL(fn)(pcm, out);                                                                  \
        const struct injection injection = decide(function, pcm, NULL);                                 \
        if (injection.active)                                                                           \
            wait_late(function, &injection);                                                            \
        return REAL(fn)(pcm, out);                                                                      \
    }

FAKE_REPORT(snd_pcm_delay, PCM_DELAY, snd_pcm_sframes_t*)
FAKE_REPORT(snd_pcm_status, PCM_STATUS, snd_pcm_status_t*)

/* Leaves nothing behind for leak checkers at exit. */
__attribute__((destructor)) static void release_state(void)
{
    pthread_mutex_lock(&state_mutex);
    clear_cards();
    clear_rules();
    for (size_t i = 0; i < opened_count; ++i)
        free(opened[i].name);
    free(opened);
    opened = NULL;
    opened_count = 0;
    for (size_t i = 0; i < name_count; ++i)
        free(names[i]);
    free(names);
    names = NULL;
    name_count = 0;
    pthread_mutex_unlock(&state_mutex);
}
