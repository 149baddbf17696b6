#include "card.h"

#include <stdio.h>

#include <map>
#include <memory>

namespace rigcard {

Card& Card::named(const std::string& name, double skewPpm, const std::string& controlPath)
{
    // The one piece of process-wide state: PCMs opened separately must meet the same card.
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<Card>> registry;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::unique_ptr<Card>& card = registry[name];
    if (!card) {
        card.reset(new Card(name, skewPpm, controlPath));
    } else if (card->m_SkewPpm != skewPpm || card->requests.path() != controlPath) {
        fprintf(stderr, "rigcard: card %s keeps skew %g ppm and control '%s' of its first PCM\n", name.c_str(),
                card->m_SkewPpm, card->requests.path().c_str());
    }
    return *card;
}

Card::Card(std::string name, double skewPpm, std::string controlPath)
    : clock(monotonicNs(), skewPpm), requests(std::move(controlPath)), m_Name(std::move(name)), m_SkewPpm(skewPpm)
{
    requests.refresh();  // what the file holds now is the starting point
}

void Card::refresh(int64_t nowNs)
{
    if (nowNs - m_LastLookNs < 2000000)
        return;
    m_LastLookNs = nowNs;
    if (!requests.refresh())
        return;
    for (const Request& request : requests.batch()) {
        switch (request.kind) {
        case Request::Suspend:
            resumeBusy = request.busy;
            break;
        case Request::Unplug:
            unplugged = true;
            break;
        case Request::Replug:
            unplugged = false;
            break;
        case Request::Xrun:
            break;  // per stream
        }
    }
}

}  // namespace rigcard
