// One PCM of a test card (an ALSA I/O plug-in): the hardware pointer moves with the card's
// clock, a timerfd wakes the application once a period, a playback that runs dry or a capture
// that is not read in time goes to XRUN, and the card's control file can suspend or unplug it.
#ifndef RIGCARD_CARD_STREAM_H
#define RIGCARD_CARD_STREAM_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "card.h"
#include "wav_source.h"

namespace rigcard {

struct StreamOptions {
    enum Source { Loopback, Silence, File } source = Loopback;
    std::string file;          // File: the WAV file played into the capture
    double delayMs = 10.0;     // Loopback: how much later the capture hears the playback
    double gain = 1.0;         // Loopback and File: linear factor on what the capture hears
    std::vector<unsigned> rates{44100, 48000};
    std::vector<unsigned> channels{1, 2};
    std::vector<unsigned> accesses{SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
    Card* heard = nullptr;     // Loopback: the card whose playback the capture hears (own if null)
};

class CardStream {
public:
    // 0 and a stream owning its ioplug, or a negative errno (nothing left behind).
    static int open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode, Card& card,
                    const StreamOptions& options);

    // For the libasound shim: true (and one busy answer used up) when a resume of this PCM
    // must be answered -EAGAIN. The I/O plug-in API drops the resume callback's result, so
    // the shim gives the answer for it.
    static bool resumeBusy(snd_pcm_t* pcm);

private:
    CardStream(Card& card, const StreamOptions& options, snd_pcm_stream_t stream);
    ~CardStream();

    // ioplug callbacks; the static table in the .cpp forwards to these.
    friend struct Callbacks;
    int start();
    int stop();
    snd_pcm_sframes_t pointer();
    snd_pcm_sframes_t transfer(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size);
    int prepare();
    int drain();
    int resume();
    int hwParams();
    int swParams(snd_pcm_sw_params_t* params);
    int pollRevents(struct pollfd* pfds, unsigned nfds, unsigned short* revents);
    void dump(snd_output_t* out);

    // The rest hold card.mutex.
    int64_t clockFrame(int64_t nowNs) const { return m_Card.clock.frameAt(nowNs, m_Io.rate); }
    void applyRequests(int64_t nowNs);
    void freeze(int64_t nowNs);  // the pointer stops where it is (suspend, unplug)
    void run(int64_t nowNs);     // the pointer moves from m_HwFrames from now on
    void armTimer();  // wake-ups at the period boundaries after the pointer
    void disarmTimer();
    void clearTimer();
    int64_t pendingOrAvail(int64_t nowNs) const;
    void storePlayed(snd_pcm_uframes_t from, snd_pcm_uframes_t to);  // staging to loopback
    // What the capture hears at frameTime, channels samples into frame.
    void capturedFrame(int64_t frameTime, int16_t* frame) const;

    snd_pcm_ioplug_t m_Io{};
    snd_pcm_ioplug_callback_t m_Callbacks{};
    Card& m_Card;
    const StreamOptions m_Options;
    const bool m_Playback;
    WavSource m_Wav;
    int m_TimerFd = -1;

    // Under m_Card.mutex. Positions count frames since the last prepare, like the ioplug's
    // hw_ptr and appl_ptr (which libasound keeps modulo its boundary; our sessions stay far
    // below it).
    bool m_Running = false;         // the pointer follows the clock
    bool m_ForcedXrun = false;      // a requested xrun, reported at the next pointer update
    int64_t m_StartFrame = 0;       // card frame at which position 0 was (or would have been) played
    uint64_t m_HwFrames = 0;        // the hardware pointer
    snd_pcm_state_t m_StateBeforeSuspend = SND_PCM_STATE_RUNNING;
    uint64_t m_AppliedGeneration = 0;
    snd_pcm_uframes_t m_AvailMin = 1;
    unsigned m_Xruns = 0;
    std::vector<int16_t> m_Staging;  // playback: the buffer's frames by position % buffer size
};

}  // namespace rigcard

#endif
