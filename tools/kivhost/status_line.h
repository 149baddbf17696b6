// A progress or level line: redrawn in place on a terminal, one plain line a second otherwise.
#ifndef KIVHOST_STATUS_LINE_H
#define KIVHOST_STATUS_LINE_H

#include <string>

namespace kivhost {

class StatusLine {
public:
    StatusLine();
    ~StatusLine();  // ends a line drawn in place
    void update(double seconds, const std::string& text);
    // Before other output, so that it does not land inside the line drawn in place.
    void breakLine();

private:
    bool m_Terminal;
    bool m_Drawn = false;
    double m_NextPlain = 0;
};

// "-12.3 dBFS |#######        |" for a peak of 0 to 32768.
std::string levelMeter(int peak);

}  // namespace kivhost

#endif
