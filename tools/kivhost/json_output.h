// Standard output for --json: the JSON document alone. The ALSA plug-in writes a trace line to
// stdout for every device it builds, and a parser must not meet it; so while a JsonOutput is
// enabled, file descriptor 1 points at stderr and the document goes to the original stdout.
#ifndef KIVHOST_JSON_OUTPUT_H
#define KIVHOST_JSON_OUTPUT_H

#include <nlohmann/json.hpp>

namespace kivhost {

class JsonOutput {
public:
    // Not enabled: nothing changes and print() writes to stdout as usual.
    explicit JsonOutput(bool enabled);
    ~JsonOutput();
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;

    bool enabled() const { return m_Enabled; }
    // The document, indented, with a final newline, to the original stdout.
    void print(const nlohmann::json& document);

private:
    bool m_Enabled;
    int m_Stdout = -1;  // the original stdout while enabled
};

}  // namespace kivhost

#endif
