// Requests to a test card from its control file: what a test wants the hardware to do next
// (an xrun, a suspend, an unplug). The file is read again whenever it changes; each new
// version is one batch of requests, carried out once.
//
// One request per line, '#' starts a comment:
//   xrun [playback|capture]   the stream(s) go to XRUN at their next pointer update
//   suspend [BUSY]            the card suspends; snd_pcm_resume answers -EAGAIN BUSY times
//   unplug                    the card is gone: DISCONNECTED, and -ENODEV from then on
//   replug                    the card is back (streams opened afterwards work again)
#ifndef RIGCARD_CARD_REQUESTS_H
#define RIGCARD_CARD_REQUESTS_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace rigcard {

struct Request {
    enum Kind { Xrun, Suspend, Unplug, Replug } kind;
    int directions = 3;  // bit 0 playback, bit 1 capture (xrun only)
    int busy = 0;        // suspend: resumes answered -EAGAIN
};

class CardRequests {
public:
    explicit CardRequests(std::string path) : m_Path(std::move(path)) {}

    // Reads the file again if it changed since the last look; true when a new batch came
    // (an emptied or removed file is a new, empty batch).
    bool refresh();
    uint64_t generation() const { return m_Generation; }
    const std::vector<Request>& batch() const { return m_Batch; }
    const std::string& path() const { return m_Path; }

private:
    std::string m_Path;
    uint64_t m_Generation = 0;
    std::vector<Request> m_Batch;
    // Identity of the version read last; a rename over the file changes the inode.
    bool m_Seen = false;
    ino_t m_Inode = 0;
    off_t m_Size = -1;
    int64_t m_MtimeNs = -1;
    int64_t m_CtimeNs = -1;
};

}  // namespace rigcard

#endif
