/*
 * Keeps the process's test cards by name and turns control file requests into card state. named()
 * creates a card or completes one that was only looked up, shareLoopback() may swap its clock for
 * one with a shared epoch, and refresh() polls for suspend, unplug and replug. The registry lock
 * is taken before a card's own mutex, so code holding a card's mutex must not call named().
 */
#include "card.h"

#include <stdarg.h>
#include <stdio.h>

#include <map>
#include <memory>

namespace rigcard {

Card& Card::named(const std::string& name, double skewPpm, const std::string& controlPath, bool define)
{
    // The one piece of process-wide state: PCMs opened separately must meet the same card.
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<Card>> registry;
    std::lock_guard<std::mutex> guard(registryMutex);
    // Indexing inserts an empty pointer for a new name, which the next test fills. The map owns
    // cards by pointer, so returned references stay valid as it grows.
    std::unique_ptr<Card>& card = registry[name];
    if (!card) {
        card.reset(new Card(name, skewPpm, controlPath, define));
    } else if (define && !card->m_Defined) {
        // No stream of this card has run yet: its crystal and control are still to be set.
        std::lock_guard<std::mutex> cardGuard(card->mutex);
        // The epoch is kept and only the skew changes.
        card->clock = CardClock(card->clock.epochNs(), skewPpm);
        card->requests = CardRequests(controlPath);
        card->requests.refresh();
        card->m_SkewPpm = skewPpm;
        card->m_Defined = true;
    } else if (define && (card->m_SkewPpm != skewPpm || card->requests.path() != controlPath)) {
        fprintf(stderr, "rigcard: card %s keeps skew %g ppm and control '%s' of its first PCM\n", name.c_str(),
                card->m_SkewPpm, card->requests.path().c_str());
    }
    return *card;
}

Card::Card(std::string name, double skewPpm, std::string controlPath, bool defined)
    : clock(monotonicNs(), skewPpm),
      requests(std::move(controlPath)),
      m_Name(std::move(name)),
      m_SkewPpm(skewPpm),
      m_Defined(defined)
{
    requests.refresh();  // what the file holds now is the starting point
}

void Card::note(const char* format, ...)
{
    if (m_Log.empty())
        return;
    FILE* log = fopen(m_Log.c_str(), "a");
    if (!log)
        return;
    fprintf(log, "%s ", m_Name.c_str());
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fputc('\n', log);
    fclose(log);
}

void Card::shareLoopback(const std::string& path)
{
    // The flag is set before the attempt, so a failed share is not retried and the card stays with
    // its private ring.
    if (m_ShareTried)
        return;
    m_ShareTried = true;
    std::string why;
    const int64_t epoch = loopback.share(path, clock.epochNs(), &why);
    if (!why.empty())
        fprintf(stderr, "rigcard: card %s hears its playback in this process only: %s\n", m_Name.c_str(), why.c_str());
    // On failure share() hands back the epoch it was given, so this rebuild then changes nothing.
    clock = CardClock(epoch, m_SkewPpm);
}

void Card::refresh(int64_t nowNs, bool force)
{
    if (!force && nowNs - m_LastLookNs < 2000000)
        return;
    m_LastLookNs = nowNs;
    if (!requests.refresh())
        return;
    // Requests apply in file order: unplug followed by replug in one batch leaves the card plugged
    // in.
    for (const Request& request : requests.batch()) {
        switch (request.kind) {
        case Request::Suspend:
            resumeBusy = request.busy;
            note("suspend (busy %d)", request.busy);
            break;
        case Request::Unplug:
            unplugged = true;
            note("unplug");
            break;
        case Request::Replug:
            unplugged = false;
            note("replug");
            break;
        case Request::Xrun:
            break;  // per stream
        }
    }
}

}  // namespace rigcard
