/*
 * Simulates one stream of a sound card as an ALSA ioplug whose hardware pointer is computed from
 * the card's clock rather than moved by a device. libasound calls in through Callbacks; while a
 * stream runs its position is the clock's frame minus m_StartFrame, otherwise it is the frozen
 * m_HwFrames. Playback samples pass through transfer() into m_Staging and, once the start frame is
 * known, into the card's loopback, where captures look them up by card time. Streams of one card
 * share its clock, loopback and requests under the card's mutex. hwParams() has to size the
 * staging before playback data arrives.
 */
#include "card_stream.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <map>

namespace rigcard {

namespace {

// The open streams by PCM handle, for resumeBusy (the shim knows only the handle).
// Lock order: this mutex, then a card's.
std::mutex& streamsMutex()
{
    // A function-local static is built on first use, so the order in which libraries initialise
    // their globals does not matter.
    static std::mutex mutex;
    return mutex;
}
std::map<snd_pcm_t*, CardStream*>& streams()
{
    static std::map<snd_pcm_t*, CardStream*> map;
    return map;
}

// Expects a non-negative time: 1500000000 becomes 1 s and 500000000 ns, while a negative input
// would leave a negative tv_nsec, which the kernel rejects.
timespec toTimespec(int64_t ns)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// Rounds to the nearest integer, halves away from zero, then clamps, because a plain cast of a too
// large value would wrap into a loud click. With gain 2.0 a sample of 20000 gives 40000 and is
// stored as 32767; with gain 0.5 a sample of -3 gives -1.5 and is stored as -2.
int16_t scaled(int sample, double gain)
{
    const double v = std::lround(sample * gain);
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

const char* sourceName(StreamOptions::Source source)
{
    return source == StreamOptions::Loopback ? "loopback" : source == StreamOptions::Silence ? "silence" : "file";
}

}  // namespace

// Bridges the plug-in API's plain function pointers to the stream object, which open() stores in
// private_data. The methods called take the card mutex themselves, so nothing here may hold it
// when forwarding.
struct Callbacks {
    static CardStream* of(snd_pcm_ioplug_t* io) { return static_cast<CardStream*>(io->private_data); }
    static int start(snd_pcm_ioplug_t* io) { return of(io)->start(); }
    static int stop(snd_pcm_ioplug_t* io) { return of(io)->stop(); }
    static snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) { return of(io)->pointer(); }
    static snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
    {
        return of(io)->transfer(areas, offset, size);
    }
    // The stream leaves the map before it is deleted: resumeBusy() keeps the map's mutex while it
    // uses a stream, so it can never hold one that is being freed. A stream whose open() failed
    // halfway was never entered, and erasing a missing key does nothing.
    static int close(snd_pcm_ioplug_t* io)
    {
        CardStream* stream = of(io);
        {
            std::lock_guard<std::mutex> guard(streamsMutex());
            streams().erase(io->pcm);
        }
        delete stream;
        return 0;
    }
    static int hwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) { return of(io)->hwParams(); }
    static int swParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) { return of(io)->swParams(params); }
    static int prepare(snd_pcm_ioplug_t* io) { return of(io)->prepare(); }
    static int drain(snd_pcm_ioplug_t* io) { return of(io)->drain(); }
    static int resume(snd_pcm_ioplug_t* io) { return of(io)->resume(); }
    static int pollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned nfds, unsigned short* revents)
    {
        return of(io)->pollRevents(pfds, nfds, revents);
    }
    static void dump(snd_pcm_ioplug_t* io, snd_output_t* out) { of(io)->dump(out); }
};

// The options are copied, so the caller's may go away after open(); the card is only referenced
// and must outlive the stream. The callback table is a member because the ioplug keeps a pointer
// to it for as long as the PCM exists.
CardStream::CardStream(Card& card, const StreamOptions& options, snd_pcm_stream_t stream)
    : m_Card(card), m_Options(options), m_Playback(stream == SND_PCM_STREAM_PLAYBACK)
{
    m_Callbacks.start = Callbacks::start;
    m_Callbacks.stop = Callbacks::stop;
    m_Callbacks.pointer = Callbacks::pointer;
    m_Callbacks.transfer = Callbacks::transfer;
    m_Callbacks.close = Callbacks::close;
    m_Callbacks.hw_params = Callbacks::hwParams;
    m_Callbacks.sw_params = Callbacks::swParams;
    m_Callbacks.prepare = Callbacks::prepare;
    m_Callbacks.drain = Callbacks::drain;
    m_Callbacks.resume = Callbacks::resume;
    m_Callbacks.poll_revents = Callbacks::pollRevents;
    m_Callbacks.dump = Callbacks::dump;
}

CardStream::~CardStream()
{
    if (m_TimerFd >= 0)
        ::close(m_TimerFd);
}

// Cleanup depends on how far the opening got. Up to and including a failed snd_pcm_ioplug_create
// the object is deleted directly; after that only snd_pcm_ioplug_delete may be used, since it
// reaches the same delete through the close callback and a second one would free the stream twice.
// The caller's handle is written only on success.
int CardStream::open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode, Card& card,
                     const StreamOptions& options)
{
    {
        std::lock_guard<std::mutex> guard(card.mutex);
        card.refresh(monotonicNs(), true);
        if (card.unplugged)
            return -ENODEV;
    }
    CardStream* self = new CardStream(card, options, stream);
    {
        // Requests written before this stream existed were meant for others.
        std::lock_guard<std::mutex> guard(card.mutex);
        self->m_AppliedGeneration = card.requests.generation();
    }
    // Only a capture needs the samples, so a playback configured with the same options opens
    // without touching the file.
    if (options.source == StreamOptions::File && stream == SND_PCM_STREAM_CAPTURE) {
        const std::string why = self->m_Wav.load(options.file);
        if (!why.empty()) {
            SNDERR("rigcard: %s", why.c_str());
            delete self;
            return -EINVAL;
        }
    }
    // CLOCK_MONOTONIC matches the time base of the absolute wake-ups set in armTimer().
    // Non-blocking mode is essential: clearTimer() reads with the card mutex held and must return
    // at once when nothing has expired.
    self->m_TimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (self->m_TimerFd < 0) {
        const int err = -errno;
        delete self;
        return err;
    }
    snd_pcm_ioplug_t& io = self->m_Io;
    io.version = SND_PCM_IOPLUG_VERSION;
    io.name = "Rig test card";
    io.callback = &self->m_Callbacks;
    io.private_data = self;
    // No MONOTONIC flag: the ioplug cannot mark its hw params monotonic, so a client such as
    // aplay reads the trigger stamp as wall-clock time.
    io.flags = 0;
    io.poll_fd = self->m_TimerFd;
    io.poll_events = POLLIN;  // a timerfd is only ever readable; pollRevents says POLLOUT for playback
    io.mmap_rw = 0;           // every transfer passes through transfer(), in both access modes
    int err = snd_pcm_ioplug_create(&io, name, stream, mode);
    if (err < 0) {
        delete self;
        return err;
    }
    // From here the ioplug owns self: deleting the ioplug closes it through Callbacks::close.
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    // A card's usual ranges: periods of 64 bytes to 64 KiB, 2 to 32 of them, at most 512 KiB.
    if ((err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_ACCESS, options.accesses.size(),
                                             options.accesses.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_CHANNELS, options.channels.size(),
                                             options.channels.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_RATE, options.rates.size(),
                                             options.rates.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_PERIODS, 2, 32)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 512 * 1024)) < 0) {
        snd_pcm_ioplug_delete(&io);
        return err;
    }
    {
        // Registered last, when the handle exists and no later step can fail, so the map never
        // holds a half-opened stream.
        std::lock_guard<std::mutex> guard(streamsMutex());
        streams()[io.pcm] = self;
    }
    *pcm = io.pcm;
    return 0;
}

// The map's mutex stays held to the end, which keeps close() from deleting the stream in between.
// The busy count belongs to the card and is the same one resume() uses up, so with two suspended
// streams and a count of 2, two refusals are given in total, not two each.
bool CardStream::resumeBusy(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> guard(streamsMutex());
    const auto found = streams().find(pcm);
    if (found == streams().end())
        return false;
    CardStream& stream = *found->second;
    std::lock_guard<std::mutex> cardGuard(stream.m_Card.mutex);
    if (stream.m_Io.state != SND_PCM_STATE_SUSPENDED || stream.m_Card.resumeBusy <= 0)
        return false;
    --stream.m_Card.resumeBusy;
    stream.m_Card.note("resume %s busy", stream.m_Playback ? "playback" : "capture");
    return true;
}

// ---- timing (card mutex held) --------------------------------------------------------------

void CardStream::armTimer()
{
    // Rounds the pointer down to a period boundary and goes one further, so a pointer already on a
    // boundary waits for the next. With a period of 480, position 1000 gives (2 + 1) * 480 = 1440,
    // and 960 gives 1440 too. The first expiry is an absolute time derived from m_StartFrame, and
    // the interval repeats it each period; a period size of 0 is taken as 1 to avoid dividing by
    // zero.
    const snd_pcm_uframes_t period = m_Io.period_size ? m_Io.period_size : 1;
    const int64_t next = static_cast<int64_t>((m_HwFrames / period + 1) * period);
    itimerspec spec{};
    spec.it_value = toTimespec(m_Card.clock.nsOfFrame(m_StartFrame + next, m_Io.rate));
    spec.it_interval = toTimespec(m_Card.clock.periodNs(period, m_Io.rate));
    timerfd_settime(m_TimerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void CardStream::disarmTimer()
{
    // An all-zero it_value is what disarms a timerfd.
    itimerspec spec{};
    timerfd_settime(m_TimerFd, 0, &spec, nullptr);
    clearTimer();
}

void CardStream::clearTimer()
{
    // Expirations are counted by the kernel; one read takes them all. Until then the
    // descriptor stays readable, and a loop polling it would spin.
    uint64_t expirations;
    // Only an interrupted read is repeated. EAGAIN, meaning that nothing has expired, ends the
    // loop as a successful read does.
    while (read(m_TimerFd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
}

// Picks the start frame so that the clock's frame minus m_StartFrame equals m_HwFrames at this
// instant. With the clock at 100000 and the pointer at 4800 it becomes 95200, and 480 frames later
// the pointer reads 5280. Time spent stopped is thereby skipped. The timer is armed last because
// its wake-ups are computed from m_StartFrame.
void CardStream::run(int64_t nowNs)
{
    m_StartFrame = clockFrame(nowNs) - static_cast<int64_t>(m_HwFrames);
    m_Running = true;
    armTimer();
}

// Does nothing on a stopped stream, so callers need not check. The position is taken from the
// clock but kept between the last known pointer and the furthest one allowed: playback cannot pass
// what was written, and a capture stops one frame short of a full buffer, as in pointer(). A
// playback with m_HwFrames 4000, 4800 frames written and the clock at 5000 freezes at 4800.
void CardStream::freeze(int64_t nowNs)
{
    if (!m_Running)
        return;
    int64_t hw = clockFrame(nowNs) - m_StartFrame;
    const int64_t appl = static_cast<int64_t>(m_Io.appl_ptr);
    const int64_t limit = m_Playback ? appl : appl + static_cast<int64_t>(m_Io.buffer_size) - 1;
    hw = hw < static_cast<int64_t>(m_HwFrames) ? static_cast<int64_t>(m_HwFrames) : hw > limit ? limit : hw;
    m_HwFrames = static_cast<uint64_t>(hw);
    m_Running = false;
    // Frames written ahead were never played: the capture must not hear them.
    if (m_Playback)
        m_Card.loopback.forgetFrom(m_StartFrame + hw);
}

// Gives the free frames for playback and the readable ones for capture, without moving m_HwFrames.
// With a buffer of 4800, 9600 written and the pointer at 7200, 2400 are still queued and 2400 are
// free. A playback clock past the written end counts as an empty buffer. A late capture may yield
// more than the buffer size; that still reads as ready, so the application wakes and learns of the
// overrun from pointer().
int64_t CardStream::pendingOrAvail(int64_t nowNs) const
{
    const int64_t appl = static_cast<int64_t>(m_Io.appl_ptr);
    int64_t hw = static_cast<int64_t>(m_HwFrames);
    if (m_Running)
        hw = clockFrame(nowNs) - m_StartFrame;
    if (m_Playback)
        return static_cast<int64_t>(m_Io.buffer_size) - (appl - (hw < appl ? hw : appl));
    return hw - appl;
}

// Publishes frames already in the staging ring at the card times they will be played. It is needed
// whenever m_StartFrame has just been set, as transfer() could not place frames written while the
// stream was stopped. Call it after run(), and for at most one buffer of frames, since older ones
// have been overwritten in the ring.
void CardStream::storePlayed(snd_pcm_uframes_t from, snd_pcm_uframes_t to)
{
    const unsigned channels = m_Io.channels;
    for (snd_pcm_uframes_t p = from; p < to; ++p)
        m_Card.loopback.store(m_StartFrame + static_cast<int64_t>(p), &m_Staging[(p % m_Io.buffer_size) * channels]);
}

void CardStream::capturedFrame(int64_t frameTime, int16_t* frame) const
{
    const unsigned channels = m_Io.channels;
    switch (m_Options.source) {
    case StreamOptions::Loopback: {
        const Card& heard = m_Options.heard ? *m_Options.heard : m_Card;
        if (heard.loopback.rate() != m_Io.rate)
            break;  // the playback runs at another rate: nothing comes back
        // The delay is turned into frames at this stream's rate: 10 ms at 48000 Hz looks 480
        // frames back.
        int64_t played = frameTime - std::llround(m_Options.delayMs * m_Io.rate / 1000.0);
        // Another card's crystal: the frame it played at the same instant.
        if (&heard != &m_Card)
            played = heard.clock.frameAt(m_Card.clock.nsOfFrame(played, m_Io.rate), m_Io.rate);
        for (unsigned c = 0; c < channels; ++c)
            frame[c] = m_Options.gain == 1.0 ? heard.loopback.sample(played, c)
                                             : scaled(heard.loopback.sample(played, c), m_Options.gain);
        return;
    }
    case StreamOptions::File:
        // The file is indexed by card time, not by position in the stream, so the place where a
        // capture begins depends on the card's clock when it starts.
        for (unsigned c = 0; c < channels; ++c)
            frame[c] = scaled(m_Wav.sample(frameTime, c), m_Options.gain);
        return;
    case StreamOptions::Silence:
        break;
    }
    for (unsigned c = 0; c < channels; ++c)
        frame[c] = 0;
}

// Each stream remembers the last generation it handled, so all streams of a card act on a batch
// once each, no matter whose call refreshed the card. An xrun request for a stream that is not
// running is dropped, not kept for its next start. Unplug is not handled here: it is a flag on the
// card that the callbacks test.
void CardStream::applyRequests(int64_t nowNs)
{
    const uint64_t generation = m_Card.requests.generation();
    if (generation == m_AppliedGeneration)
        return;
    m_AppliedGeneration = generation;
    for (const Request& request : m_Card.requests.batch()) {
        if (request.kind == Request::Xrun && (request.directions & (m_Playback ? 1 : 2)) && m_Running) {
            m_ForcedXrun = true;
        } else if (request.kind == Request::Suspend) {
            const snd_pcm_state_t state = m_Io.state;
            if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED ||
                state == SND_PCM_STATE_DRAINING) {
                // Anything but PREPARED is remembered as RUNNING, so a stream suspended while
                // draining comes back as a running one.
                m_StateBeforeSuspend = state == SND_PCM_STATE_PREPARED ? state : SND_PCM_STATE_RUNNING;
                freeze(nowNs);
                snd_pcm_ioplug_set_state(&m_Io, SND_PCM_STATE_SUSPENDED);
                m_Card.note("suspended %s", m_Playback ? "playback" : "capture");
            }
        }
    }
}

// ---- callbacks -------------------------------------------------------------------------------

int CardStream::hwParams()
{
    // Sizes are final at this point, so the staging can hold exactly one buffer. The loopback
    // takes the playback's rate, which capturedFrame() compares with the capture's. The wake-up
    // threshold is one period until swParams() sets another.
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    if (m_Playback) {
        m_Card.loopback.configure(m_Io.rate, m_Io.channels);
        m_Staging.assign(m_Io.buffer_size * m_Io.channels, 0);
    }
    m_AvailMin = m_Io.period_size;
    return 0;
}

int CardStream::swParams(snd_pcm_sw_params_t* params)
{
    snd_pcm_uframes_t availMin = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &availMin) == 0) {
        std::lock_guard<std::mutex> guard(m_Card.mutex);
        // A threshold of 0 would make poll report a capture ready with nothing to read, so it is
        // raised to 1.
        m_AvailMin = availMin ? availMin : 1;
    }
    return 0;
}

int CardStream::prepare()
{
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    const int64_t now = monotonicNs();
    m_Card.refresh(now, true);
    if (m_Card.unplugged)
        return -ENODEV;
    // Comes before the position is cleared, because freeze() works from the old m_HwFrames and
    // m_StartFrame to withdraw frames that were never played.
    freeze(now);
    m_HwFrames = 0;
    m_ForcedXrun = false;
    disarmTimer();
    return 0;
}

// Frames written before the start sit only in the staging; once run() has fixed the start frame
// they are copied to the loopback, and transfer() stores later ones directly.
int CardStream::start()
{
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    if (m_Card.unplugged)
        return -ENODEV;
    m_HwFrames = 0;
    run(monotonicNs());
    if (m_Playback)
        storePlayed(0, m_Io.appl_ptr);
    // Where position 0 lies on the card's clock: lets a test place what one process played
    // in what another recorded.
    m_Card.note("start %s at card frame %lld", m_Playback ? "playback" : "capture",
                static_cast<long long>(m_StartFrame));
    return 0;
}

// Without disarming, the timer would go on waking a poller of a stopped stream every period.
int CardStream::stop()
{
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    freeze(monotonicNs());
    disarmTimer();
    return 0;
}

// Returns the position modulo the buffer size, from which the ioplug derives the progress since
// its last call, or -EPIPE for an xrun. Requests are applied before the state is read, so a
// suspend that arrives with this very call is already seen, and the stopped pointer is returned
// below.
snd_pcm_sframes_t CardStream::pointer()
{
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    const int64_t now = monotonicNs();
    m_Card.refresh(now);
    applyRequests(now);
    clearTimer();
    const snd_pcm_state_t state = m_Io.state;
    // Excluding DISCONNECTED makes the change, and its log line, happen once per stream.
    if (m_Card.unplugged && state != SND_PCM_STATE_OPEN && state != SND_PCM_STATE_DISCONNECTED) {
        freeze(now);
        snd_pcm_ioplug_set_state(&m_Io, SND_PCM_STATE_DISCONNECTED);
        m_Card.note("disconnected %s", m_Playback ? "playback" : "capture");
    }
    const snd_pcm_uframes_t buffer = m_Io.buffer_size;
    if (buffer == 0)
        return 0;  // not configured yet
    if (!m_Running)
        return static_cast<snd_pcm_sframes_t>(m_HwFrames % buffer);
    const char* direction = m_Playback ? "playback" : "capture";
    if (m_ForcedXrun) {
        m_ForcedXrun = false;
        freeze(now);
        ++m_Xruns;
        m_Card.note("xrun %s requested", direction);
        return -EPIPE;
    }
    int64_t hw = clockFrame(now) - m_StartFrame;
    // The pointer must never step back: modulo the buffer size, a small step back would look like
    // almost a whole buffer of progress.
    if (hw < static_cast<int64_t>(m_HwFrames))
        hw = static_cast<int64_t>(m_HwFrames);
    const int64_t appl = static_cast<int64_t>(m_Io.appl_ptr);
    // The hardware's rule: a stream whose avail reaches the buffer size has run dry
    // (playback) or overflowed (capture). Either way the pointer moved less than a buffer
    // since the last update, so the ioplug's wrap at the buffer size stays unambiguous.
    if (m_Playback && hw >= appl) {
        // Stops exactly at the last frame written; nothing lies beyond it, so the loopback needs
        // no clearing here. While draining this is the normal end and not an xrun. Otherwise the
        // log tells the delay: 480 frames past the end at 48000 Hz is 10.0 ms.
        m_HwFrames = static_cast<uint64_t>(appl);
        m_Running = false;
        if (state == SND_PCM_STATE_DRAINING)
            return static_cast<snd_pcm_sframes_t>(m_HwFrames % buffer);
        ++m_Xruns;
        m_Card.note("xrun playback underrun %.1f ms late", (hw - appl) * 1000.0 / m_Io.rate);
        return -EPIPE;
    }
    if (!m_Playback && hw - appl >= static_cast<int64_t>(buffer)) {
        // One frame short of full, because a full buffer wraps to the same value as an empty one.
        // With a buffer of 4800 and 9600 frames read, 14399 gives 4799, whereas 14400 would give
        // 0, as if nothing had been captured.
        m_HwFrames = static_cast<uint64_t>(appl) + buffer - 1;
        m_Running = false;
        ++m_Xruns;
        m_Card.note("xrun capture overrun %.1f ms late", (hw - appl - static_cast<int64_t>(buffer)) * 1000.0 / m_Io.rate);
        return -EPIPE;
    }
    m_HwFrames = static_cast<uint64_t>(hw);
    return static_cast<snd_pcm_sframes_t>(m_HwFrames % buffer);
}

snd_pcm_sframes_t CardStream::transfer(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                       snd_pcm_uframes_t size)
{
    std::unique_lock<std::mutex> guard(m_Card.mutex);
    const unsigned channels = m_Io.channels;
    const snd_pcm_uframes_t position = m_Io.appl_ptr;
    auto at = [&](unsigned channel, snd_pcm_uframes_t frame) {
        const snd_pcm_channel_area_t& area = areas[channel];
        // ALSA gives first and step in bits, hence the division by 8. In interleaved 16-bit stereo
        // the step is 32 and channel 1 has first 16, so its sample in frame 10 lies at (16 + 320)
        // / 8 = 42 bytes.
        return reinterpret_cast<int16_t*>(static_cast<char*>(area.addr) + (area.first + (offset + frame) * area.step) / 8);
    };
    // Both access modes are interleaved: a frame's samples lie side by side, one memcpy each.
    const bool interleaved = areas[0].step == 16 * channels && areas[0].first % 8 == 0;
    int16_t frame[32];
    if (m_Playback) {
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            int16_t* staged = &m_Staging[((position + i) % m_Io.buffer_size) * channels];
            if (interleaved) {
                memcpy(staged, at(0, i), 2 * channels);
            } else {
                for (unsigned c = 0; c < channels; ++c)
                    staged[c] = *at(c, i);
            }
            // A stopped stream has no valid start frame yet; its frames wait in the staging for
            // storePlayed().
            if (m_Running)
                m_Card.loopback.store(m_StartFrame + static_cast<int64_t>(position + i), staged);
        }
    } else {
        // A capture that hears another card reads that card's loopback too. Both locks at
        // once, deadlock-free whichever card hears which.
        std::unique_lock<std::mutex> heard;
        if (m_Options.heard && m_Options.heard != &m_Card) {
            // std::lock must be given mutexes this thread does not hold, so the card's own is
            // released first. Keeping it would deadlock two captures on cards that hear each
            // other, each waiting for the other's mutex.
            guard.unlock();
            heard = std::unique_lock<std::mutex>(m_Options.heard->mutex, std::defer_lock);
            std::lock(guard, heard);
        }
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            capturedFrame(m_StartFrame + static_cast<int64_t>(position + i), frame);
            if (interleaved) {
                memcpy(at(0, i), frame, 2 * channels);
            } else {
                for (unsigned c = 0; c < channels; ++c)
                    *at(c, i) = frame[c];
            }
        }
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

// Blocks until the last written frame has been played, checking in a loop and sleeping without the
// mutex so that other streams of the card can go on. It also ends when the state leaves DRAINING
// or the card is unplugged. A pointer still at 0 tells a prepared stream, which is started here,
// from one that has already played out.
int CardStream::drain()
{
    if (!m_Playback)
        return 0;  // what was captured stays readable; the ioplug stops the stream
    for (;;) {
        int64_t waitNs;
        {
            std::lock_guard<std::mutex> guard(m_Card.mutex);
            const int64_t now = monotonicNs();
            m_Card.refresh(now);
            if (m_Io.state != SND_PCM_STATE_DRAINING || m_Card.unplugged)
                return 0;
            const int64_t appl = static_cast<int64_t>(m_Io.appl_ptr);
            // A drain of a prepared stream starts it, as a card does.
            if (!m_Running && m_HwFrames == 0 && appl > 0) {
                run(now);
                storePlayed(0, m_Io.appl_ptr);
            }
            if (!m_Running)
                return 0;
            const int64_t hw = clockFrame(now) - m_StartFrame;
            if (hw >= appl) {
                m_HwFrames = static_cast<uint64_t>(appl);
                m_Running = false;
                return 0;
            }
            waitNs = m_Card.clock.periodNs(static_cast<uint64_t>(appl - hw), m_Io.rate) + 200000;
        }
        // The wait is the remaining playing time plus 0.2 ms, so that the next look falls just
        // past the end, but at most 50 ms so that an unplug is noticed soon. With 4800 frames left
        // at 48000 Hz, about 100 ms, it sleeps 50 ms and looks again.
        const timespec pause = toTimespec(waitNs < 50000000 ? waitNs : 50000000);
        nanosleep(&pause, nullptr);
    }
}

int CardStream::resume()
{
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    if (m_Io.state != SND_PCM_STATE_SUSPENDED)
        return 0;
    // Still waking up: stay suspended. (libasound drops this answer; the shim reports it.)
    if (m_Card.resumeBusy > 0) {
        --m_Card.resumeBusy;
        m_Card.note("resume %s busy", m_Playback ? "playback" : "capture");
        return -EAGAIN;
    }
    if (m_Card.unplugged)
        return -ENODEV;
    // freeze() withdrew the unplayed frames from the loopback and run() moves the start frame, so
    // the rest is stored again at its new card times: suspended at 3000 with 4800 written, frames
    // 3000 to 4799. A stream that was only prepared stays stopped.
    if (m_StateBeforeSuspend == SND_PCM_STATE_RUNNING) {
        run(monotonicNs());
        if (m_Playback)
            storePlayed(m_HwFrames, m_Io.appl_ptr);
    }
    snd_pcm_ioplug_set_state(&m_Io, m_StateBeforeSuspend);
    m_Card.note("resume %s", m_Playback ? "playback" : "capture");
    return 0;
}

int CardStream::pollRevents(struct pollfd* pfds, unsigned nfds, unsigned short* revents)
{
    (void)pfds;
    (void)nfds;
    std::lock_guard<std::mutex> guard(m_Card.mutex);
    // Cleared before the clock is read: an expiry that comes later leaves the descriptor readable,
    // so the next poll returns and no wake-up is lost.
    clearTimer();
    const int64_t now = monotonicNs();
    m_Card.refresh(now);
    const snd_pcm_state_t state = m_Io.state;
    if (m_Card.unplugged || state == SND_PCM_STATE_DISCONNECTED) {
        *revents = POLLERR | POLLHUP;
    } else if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
        *revents = POLLERR;
    } else {
        // The timer wakes once a period whatever the threshold is, so a wake-up with too few
        // frames reports no events and the application keeps waiting.
        const bool ready = pendingOrAvail(now) >= static_cast<int64_t>(m_AvailMin);
        *revents = ready ? (m_Playback ? POLLOUT : POLLIN) : 0;
    }
    return 0;
}

void CardStream::dump(snd_output_t* out)
{
    {
        std::lock_guard<std::mutex> guard(m_Card.mutex);
        snd_output_printf(out, "Rig test card %s: %s, skew %g ppm, capture %s", m_Card.name().c_str(),
                          m_Playback ? "playback" : "capture", m_Card.skewPpm(), sourceName(m_Options.source));
        if (!m_Playback && m_Options.source == StreamOptions::Loopback)
            snd_output_printf(out, " (delay %g ms, gain %g)", m_Options.delayMs, m_Options.gain);
        snd_output_printf(out, ", xruns %u\n", m_Xruns);
    }
    // A PCM in the OPEN state has no hardware parameters yet, hence no setup to print.
    if (m_Io.state != SND_PCM_STATE_OPEN) {
        snd_output_printf(out, "Its setup is:\n");
        snd_pcm_dump_setup(m_Io.pcm, out);
    }
}

}  // namespace rigcard
