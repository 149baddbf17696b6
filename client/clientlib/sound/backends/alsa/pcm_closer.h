#ifndef ALSA_PCM_CLOSER_H
#define ALSA_PCM_CLOSER_H

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <functional>
#include <list>

// Runs the PCM calls that can wait for a sound server (start, prepare and resume, a play-out's
// delay reports, and close with the drop inside it) on a thread of their own, and waits for
// them only as long as a host can bear with its DSP lock held, or a device thread until it is
// told to stop. A call that overruns finishes on its thread; the PCM is then no longer the
// caller's: it is closed there once the call returns. Against a frozen server such a call
// waits for the client library's own time-out (tens of seconds); the host never does.
//
// Owned by the backend object, which outlives every device; its destruction waits for the
// calls still running, because their threads run this library's code.
class PcmCloser {
public:
    PcmCloser();
    ~PcmCloser();

    // Closes pcm, waiting at most waitMs for the close to end; beforeClose (if any) is made
    // first, on the same thread and within the same wait (a play-out of what is queued).
    void close(snd_pcm_t* pcm, int waitMs, std::function<void(snd_pcm_t*)> beforeClose = nullptr);
    // snd_pcm_open of name (a server's PCM connects to it there), waiting at most waitMs.
    // True: the open ended in time, *err is its result and *pcm the PCM it opened, the
    // caller's. False: it did not; what it opens later is closed here.
    bool open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int waitMs, int* err);
    // snd_pcm_start, waiting at most waitMs. True: the call ended in time, *err is its result
    // and pcm is still the caller's. False: it did not; pcm belongs to this object now.
    bool start(snd_pcm_t* pcm, int waitMs, int* err);
    // call(pcm), waited for in slices of sliceMs for as long as keepWaiting() says after each;
    // true and false as for start.
    using PcmCall = int (*)(snd_pcm_t*);
    bool callWhile(PcmCall call, snd_pcm_t* pcm, int sliceMs, const std::function<bool()>& keepWaiting, int* err);

    PcmCloser(const PcmCloser&) = delete;
    PcmCloser& operator=(const PcmCloser&) = delete;

private:
    struct Job;
    static void* jobMain(void* job);
    // The job's open or call, its result; an open's PCM (null if it failed) in job->pcm.
    static int firstCall(Job* job);
    // The job's PCM closed, after its beforeClose.
    static void closeJobPcm(Job* job);
    // Runs job on its thread and waits for it until done, or until waitMs passed and
    // keepWaiting (if any) says to wait no longer; true when done, with the call's result in
    // *callResult (and an open's PCM in *opened). Without a thread the job runs here, to the
    // end.
    bool run(Job* job, int waitMs, int* callResult, const std::function<bool()>* keepWaiting = nullptr,
             snd_pcm_t** opened = nullptr);
    // Joins and frees the jobs whose threads have ended.
    void reapFinished();

    // Guards every Job's state fields and m_Jobs; m_Changed is signalled when a job moves on.
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Changed;
    // Jobs whose callers stopped waiting, until their threads are joined.
    std::list<Job*> m_Jobs;
};

#endif
