/*
 * Stores played frames in a ring indexed by card frame time and reads them back by the same time.
 * The ring lives in private vectors, allocated by configure(), or in a file mapped by share(); the
 * member pointers hide which, so store(), forgetFrom() and sample() work alike on both. A slot's
 * tag decides whether its samples count, so frames are dropped by resetting tags and the samples
 * are left in place. A share() that is to replace the private ring belongs before playback, since
 * frames already stored are not copied over.
 */
#include "card_loopback.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace rigcard {

// Processes map these bytes directly, so all those sharing a file must agree on the field order
// and sizes.
struct CardLoopback::Header {
    uint64_t magic;  // written last by the file's creator: the rest is valid
    int64_t epochNs;
    unsigned rate;
    unsigned channels;
    int64_t newest;
};

namespace {

constexpr uint64_t kMagic = 0x3130706f6f4c6752ull;  // "RgLoop01"

// Slots are read and written by other processes without a lock: the tag goes invalid before a
// slot is written and valid after, and a reader checks it before and after it reads.
int64_t loadTag(const int64_t* tag) { return __atomic_load_n(tag, __ATOMIC_ACQUIRE); }
void storeTag(int64_t* tag, int64_t value) { __atomic_store_n(tag, value, __ATOMIC_RELEASE); }

}  // namespace

CardLoopback::~CardLoopback()
{
    // Only a shared ring is mapped; private storage is released by its vectors.
    if (m_Header)
        munmap(m_Header, m_MappedBytes);
}

int64_t CardLoopback::share(const std::string& path, int64_t epochNs, std::string* why)
{
    // Tags start at the next multiple of 64 bytes after the header: a 32-byte header puts them at
    // 64. The samples follow the last tag.
    const size_t tagsAt = (sizeof(Header) + 63) / 64 * 64;
    const size_t samplesAt = tagsAt + static_cast<size_t>(kFrames) * sizeof(int64_t);
    const size_t bytes = samplesAt + static_cast<size_t>(kFrames) * kMaxChannels * sizeof(int16_t);
    bool creator = true;
    // O_EXCL lets exactly one process create the file; that one sizes and fills it, and the others
    // open what exists.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        creator = false;
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return epochNs;
    }
    if (creator && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        *why = "cannot size " + path + ": " + strerror(errno);
        close(fd);
        return epochNs;
    }
    // A second process may come while the creator still sizes the file.
    struct stat st;
    for (int i = 0; i < 200 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < bytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so closing here is fine on both the success and the
    // failure path.
    close(fd);
    if (mapped == MAP_FAILED) {
        *why = "cannot map " + path + ": " + strerror(errno);
        return epochNs;
    }
    Header* header = static_cast<Header*>(mapped);
    int64_t* tags = reinterpret_cast<int64_t*>(static_cast<char*>(mapped) + tagsAt);
    if (creator) {
        header->epochNs = epochNs;
        header->rate = 0;
        header->channels = 0;
        header->newest = -1;
        for (int64_t i = 0; i < kFrames; ++i)
            tags[i] = -1;
        // The release store pairs with the acquire loads below: a process that sees the magic also
        // sees the epoch and the cleared tags.
        __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
    } else {
        for (int i = 0; i < 200 && __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic) {
            *why = path + " is not a card's loopback file";
            munmap(mapped, bytes);
            return epochNs;
        }
    }
    m_Header = header;
    m_MappedBytes = bytes;
    m_Tags = tags;
    m_Samples = reinterpret_cast<int16_t*>(static_cast<char*>(mapped) + samplesAt);
    m_Rate = &header->rate;
    m_Channels = &header->channels;
    m_Newest = &header->newest;
    return header->epochNs;
}

void CardLoopback::clearTags()
{
    for (int64_t i = 0; i < kFrames; ++i)
        storeTag(&m_Tags[i], -1);
    *m_Newest = -1;
}

void CardLoopback::configure(unsigned rate, unsigned channels)
{
    // Clamped before the comparison, so a repeated request for 10 channels matches the stored 8
    // and does not clear the ring.
    if (channels > kMaxChannels)
        channels = kMaxChannels;
    // An unchanged format keeps the ring's contents, including frames stored by another process.
    if (rate == *m_Rate && channels == *m_Channels)
        return;
    // Private storage is allocated here, not at construction; until then m_Tags is null and
    // sample() returns silence.
    if (!m_Header) {
        m_OwnSamples.assign(static_cast<size_t>(kFrames) * kMaxChannels, 0);
        m_OwnTags.assign(static_cast<size_t>(kFrames), -1);
        m_Samples = m_OwnSamples.data();
        m_Tags = m_OwnTags.data();
    }
    *m_Rate = rate;
    *m_Channels = channels;
    clearTags();
}

unsigned CardLoopback::rate() const
{
    return m_Tags ? *m_Rate : 0;
}

void CardLoopback::store(int64_t frameTime, const int16_t* frame)
{
    const unsigned channels = *m_Channels;
    if (!m_Tags || channels == 0 || frameTime < 0)
        return;
    // kFrames is a power of two, so the mask is a modulo: frame 131077 lands in slot 5, replacing
    // frame 5.
    const size_t slot = static_cast<size_t>(frameTime & (kFrames - 1));
    storeTag(&m_Tags[slot], -1);
    // Keeps the sample writes from becoming visible ahead of the invalid tag, which would let a
    // reader accept a half-written slot.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memcpy(&m_Samples[slot * kMaxChannels], frame, channels * sizeof(int16_t));
    storeTag(&m_Tags[slot], frameTime);
    if (frameTime > *m_Newest)
        *m_Newest = frameTime;
}

void CardLoopback::forgetFrom(int64_t frameTime)
{
    if (!m_Tags)
        return;
    const int64_t newest = *m_Newest;
    // Starts no further back than one ring length. With newest 200000 and frameTime 10, it begins
    // at 68929 and visits each of the 131072 slots once. A frameTime beyond newest skips the loop.
    for (int64_t t = frameTime < newest - kFrames ? newest - kFrames + 1 : frameTime; t <= newest; ++t) {
        int64_t* tag = &m_Tags[static_cast<size_t>(t & (kFrames - 1))];
        // A slot may hold a frame from another pass of the ring; only a matching tag is cleared.
        if (loadTag(tag) == t)
            storeTag(tag, -1);
    }
    if (newest >= frameTime)
        *m_Newest = frameTime - 1;
}

int16_t CardLoopback::sample(int64_t frameTime, unsigned channel) const
{
    const unsigned channels = m_Tags ? *m_Channels : 0;
    if (channels == 0 || frameTime < 0)
        return 0;
    const size_t slot = static_cast<size_t>(frameTime & (kFrames - 1));
    if (loadTag(&m_Tags[slot]) != frameTime)
        return 0;
    // Channels wrap around: with stereo playback, capture channel 3 hears channel 1.
    const int16_t value = m_Samples[slot * kMaxChannels + channel % channels];
    // Holds the sample read before the second tag check; a slot rewritten in between then reads as
    // silence.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return loadTag(&m_Tags[slot]) == frameTime ? value : 0;
}

}  // namespace rigcard
