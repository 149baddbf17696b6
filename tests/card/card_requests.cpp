/*
 * Turns a text control file into a batch of requests when the file changes. refresh() compares the
 * file's stat data with the last look and, on a difference, rereads the whole file, one request
 * per line. It returns true for a new batch, which then replaces the previous one.
 */
#include "card_requests.h"

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace rigcard {

bool CardRequests::refresh()
{
    if (m_Path.empty())
        return false;
    struct stat st;
    // A missing file gets values of its own (size -1), so both its appearance and its removal
    // count as changes.
    const bool exists = stat(m_Path.c_str(), &st) == 0;
    const ino_t inode = exists ? st.st_ino : 0;
    const off_t size = exists ? st.st_size : -1;
    const int64_t mtime = exists ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1;
    const int64_t ctime = exists ? st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec : -1;
    // Inode and ctime also catch a replaced file, or a rewrite of equal size.
    if (m_Seen && inode == m_Inode && size == m_Size && mtime == m_MtimeNs && ctime == m_CtimeNs)
        return false;
    const bool first = !m_Seen;
    m_Seen = true;
    m_Inode = inode;
    m_Size = size;
    m_MtimeNs = mtime;
    m_CtimeNs = ctime;
    // Lines already delivered come again: adding replug below an old unplug yields both.
    m_Batch.clear();
    if (exists) {
        std::ifstream in(m_Path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string word;
            if (!(words >> word) || word[0] == '#')
                continue;
            Request request{Request::Xrun};
            if (word == "xrun") {
                std::string direction;
                // A bit set: 1 playback, 2 capture; any other word means both, 3.
                if (words >> direction)
                    request.directions = direction == "playback" ? 1 : direction == "capture" ? 2 : 3;
            } else if (word == "suspend") {
                request.kind = Request::Suspend;
                words >> request.busy;
            } else if (word == "unplug") {
                request.kind = Request::Unplug;
            } else if (word == "replug") {
                request.kind = Request::Replug;
            } else {
                fprintf(stderr, "rigcard: %s: unknown request '%s'\n", m_Path.c_str(), word.c_str());
                continue;
            }
            m_Batch.push_back(request);
        }
    }
    // What the file held when the card came up is the starting point, not a request: a test
    // writes its requests after the streams exist.
    if (first) {
        m_Batch.clear();
        return false;
    }
    // Counts empty batches too, such as after the file is removed.
    ++m_Generation;
    return true;
}

}  // namespace rigcard
