#include "pcm_closer.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include "../kiv_assert.h"
#include "lock.h"

struct PcmCloser::Job {
    PcmCloser* owner;
    snd_pcm_t* pcm;
    bool startFirst;
    pthread_t thread;
    // Under owner->m_Mutex: the thread has nothing left to do (a start's result is then in
    // startResult); the caller has stopped waiting, so the thread closes the PCM itself.
    bool finished;
    bool abandoned;
    int startResult;
};

namespace {

timespec deadlineAfter(int ms)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
    return at;
}

} // namespace

PcmCloser::PcmCloser()
{
    int res = pthread_mutex_init(&m_Mutex, nullptr);
    KIV_ASSERT(!res);
    // Monotonic, so that a clock step neither cuts a wait short nor stretches it.
    pthread_condattr_t attr;
    res = pthread_condattr_init(&attr);
    KIV_ASSERT(!res);
    res = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    KIV_ASSERT(!res);
    res = pthread_cond_init(&m_Changed, &attr);
    KIV_ASSERT(!res);
    pthread_condattr_destroy(&attr);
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

void* PcmCloser::jobMain(void* arg)
{
    Job* job = static_cast<Job*>(arg);
    // A write to a socket whose peer is gone must fail, not kill the host.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    PcmCloser* owner = job->owner;
    if (job->startFirst) {
        const int res = snd_pcm_start(job->pcm);
        Lock guard(&owner->m_Mutex);
        job->startResult = res;
        if (!job->abandoned) {
            job->finished = true;
            pthread_cond_broadcast(&owner->m_Changed);
            return nullptr;
        }
    }
    snd_pcm_close(job->pcm);
    Lock guard(&owner->m_Mutex);
    job->finished = true;
    pthread_cond_broadcast(&owner->m_Changed);
    return nullptr;
}

bool PcmCloser::run(Job* job, int waitMs, int* startResult)
{
    reapFinished();
    if (pthread_create(&job->thread, nullptr, &PcmCloser::jobMain, job) != 0) {
        // No thread to spare: the call is made here, unbounded, rather than not at all.
        if (job->startFirst)
            *startResult = snd_pcm_start(job->pcm);
        else
            snd_pcm_close(job->pcm);
        delete job;
        return true;
    }
    const timespec deadline = deadlineAfter(waitMs);
    bool done;
    {
        Lock guard(&m_Mutex);
        while (!job->finished) {
            const int res = pthread_cond_timedwait(&m_Changed, &m_Mutex, &deadline);
            if (res == ETIMEDOUT)
                break;
            KIV_ASSERT(res == 0 || res == EINTR);
        }
        done = job->finished;
        if (!done) {
            job->abandoned = true;
            m_Jobs.push_back(job);
        }
    }
    if (done) {
        pthread_join(job->thread, nullptr);
        if (startResult)
            *startResult = job->startResult;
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

void PcmCloser::close(snd_pcm_t* pcm, int waitMs)
{
    if (!pcm)
        return;
    run(new Job{this, pcm, false, pthread_t(), false, false, 0}, waitMs, nullptr);
}

bool PcmCloser::start(snd_pcm_t* pcm, int waitMs, int* err)
{
    return run(new Job{this, pcm, true, pthread_t(), false, false, 0}, waitMs, err);
}
