/*
 * Reserves stdout for the document by moving descriptor 1 in the constructor and putting it back
 * in the destructor.
 */
#include "json_output.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace kivhost {

JsonOutput::JsonOutput(bool enabled) : m_Enabled(enabled)
{
    if (!m_Enabled)
        return;
    // Text already buffered belongs to the original stdout, so it must leave before the descriptor
    // changes.
    fflush(stdout);
    m_Stdout = dup(STDOUT_FILENO);
    if (m_Stdout >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
}

JsonOutput::~JsonOutput()
{
    if (m_Stdout < 0)
        return;
    fflush(stdout);
    dup2(m_Stdout, STDOUT_FILENO);
    close(m_Stdout);
}

void JsonOutput::print(const nlohmann::json& document)
{
    const std::string text = document.dump(2) + "\n";
    if (m_Stdout < 0) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return;
    }
    fflush(stdout);
    // write() may accept only part of the text, so each pass resumes after the bytes already
    // taken.
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = write(m_Stdout, text.data() + done, text.size() - done);
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
}

}  // namespace kivhost
