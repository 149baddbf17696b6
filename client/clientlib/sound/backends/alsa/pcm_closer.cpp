#include "pcm_closer.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <string>

#include "../kiv_assert.h"
#include "lock.h"
#include "thread_end.h"

struct PcmCloser::Job {
    PcmCloser* owner = nullptr;
    snd_pcm_t* pcm = nullptr;      // for an open, what it opened (set by its thread)
    PcmCall call = nullptr;        // made before anything else; null for a close alone
    std::string openName;          // not empty: the job opens this PCM instead
    snd_pcm_stream_t openStream = SND_PCM_STREAM_PLAYBACK;
    std::function<void(snd_pcm_t*)> beforeClose;  // a close alone: what comes first, if anything
    pthread_t thread = pthread_t();
    // Under owner->m_Mutex: the thread has nothing left to do (the call's result is then in
    // callResult); the caller has stopped waiting, so the thread closes the PCM itself.
    bool finished = false;
    bool abandoned = false;
    int callResult = 0;

    Job(PcmCloser* closer, snd_pcm_t* pcmToUse, PcmCall first) : owner(closer), pcm(pcmToUse), call(first) {}
    // An open or a call comes before the close.
    bool hasFirstCall() const { return call || !openName.empty(); }
};

PcmCloser::PcmCloser()
{
    int res = pthread_mutex_init(&m_Mutex, nullptr);
    KIV_ASSERT(!res);
    initMonotonicCondition(&m_Changed);
}

PcmCloser::~PcmCloser()
{
    // Not under the mutex: the threads need it to finish.
    for (Job* job : m_Jobs) {
        pthread_join(job->thread, nullptr);
        delete job;
    }
    pthread_cond_destroy(&m_Changed);
    pthread_mutex_destroy(&m_Mutex);
}

int PcmCloser::firstCall(Job* job)
{
    if (job->openName.empty())
        return job->call(job->pcm);
    snd_pcm_t* pcm = nullptr;
    const int res = snd_pcm_open(&pcm, job->openName.c_str(), job->openStream, 0);
    job->pcm = res < 0 ? nullptr : pcm;
    return res;
}

void PcmCloser::closeJobPcm(Job* job)
{
    if (job->beforeClose)
        job->beforeClose(job->pcm);
    snd_pcm_close(job->pcm);
}

void* PcmCloser::jobMain(void* arg)
{
    Job* job = static_cast<Job*>(arg);
    // A write to a socket whose peer is gone must fail, not kill the host.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    PcmCloser* owner = job->owner;
    if (job->hasFirstCall()) {
        const int res = firstCall(job);
        Lock guard(&owner->m_Mutex);
        job->callResult = res;
        // An open that failed leaves nothing to close.
        if (!job->abandoned || !job->pcm) {
            job->finished = true;
            pthread_cond_broadcast(&owner->m_Changed);
            return nullptr;
        }
    }
    closeJobPcm(job);
    Lock guard(&owner->m_Mutex);
    job->finished = true;
    pthread_cond_broadcast(&owner->m_Changed);
    return nullptr;
}

bool PcmCloser::run(Job* job, int waitMs, int* callResult, const std::function<bool()>* keepWaiting,
                    snd_pcm_t** opened)
{
    reapFinished();
    if (pthread_create(&job->thread, nullptr, &PcmCloser::jobMain, job) != 0) {
        // No thread to spare: the call is made here, unbounded, rather than not at all.
        if (job->hasFirstCall()) {
            *callResult = firstCall(job);
            if (opened)
                *opened = job->pcm;
        } else {
            closeJobPcm(job);
        }
        delete job;
        return true;
    }
    bool done;
    for (;;) {
        const timespec deadline = monotonicDeadlineAfter(waitMs);
        {
            Lock guard(&m_Mutex);
            while (!job->finished) {
                const int res = pthread_cond_timedwait(&m_Changed, &m_Mutex, &deadline);
                if (res == ETIMEDOUT)
                    break;
                KIV_ASSERT(res == 0 || res == EINTR);
            }
            done = job->finished;
        }
        // Asked outside the mutex: it may take its time, and the job's thread needs the mutex.
        if (done || !keepWaiting || !(*keepWaiting)())
            break;
    }
    if (!done) {
        Lock guard(&m_Mutex);
        done = job->finished;  // it may have ended while keepWaiting was asked
        if (!done) {
            job->abandoned = true;
            m_Jobs.push_back(job);
        }
    }
    if (done) {
        pthread_join(job->thread, nullptr);
        if (callResult)
            *callResult = job->callResult;
        if (opened)
            *opened = job->pcm;
        delete job;
    }
    return done;
}

void PcmCloser::reapFinished()
{
    std::list<Job*> ended;
    {
        Lock guard(&m_Mutex);
        for (auto it = m_Jobs.begin(); it != m_Jobs.end();) {
            if ((*it)->finished) {
                ended.push_back(*it);
                it = m_Jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Job* job : ended) {
        pthread_join(job->thread, nullptr);
        delete job;
    }
}

void PcmCloser::close(snd_pcm_t* pcm, int waitMs, std::function<void(snd_pcm_t*)> beforeClose)
{
    if (!pcm)
        return;
    Job* job = new Job(this, pcm, nullptr);
    job->beforeClose = std::move(beforeClose);
    run(job, waitMs, nullptr);
}

bool PcmCloser::open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int waitMs, int* err)
{
    Job* job = new Job(this, nullptr, nullptr);
    job->openName = name;
    job->openStream = stream;
    *pcm = nullptr;
    return run(job, waitMs, err, nullptr, pcm);
}

bool PcmCloser::start(snd_pcm_t* pcm, int waitMs, int* err)
{
    return run(new Job(this, pcm, &snd_pcm_start), waitMs, err);
}

bool PcmCloser::callWhile(PcmCall call, snd_pcm_t* pcm, int sliceMs, const std::function<bool()>& keepWaiting,
                          int* err)
{
    return run(new Job(this, pcm, call), sliceMs, err, &keepWaiting);
}
