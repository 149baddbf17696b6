/*
 * Prints status text to standard output, either redrawing one terminal line or emitting spaced
 * plain lines, as decided once at construction.
 */
#include "status_line.h"

#include <math.h>
#include <stdio.h>
#include <unistd.h>

namespace kivhost {

StatusLine::StatusLine() : m_Terminal(isatty(STDOUT_FILENO) == 1)
{
}

StatusLine::~StatusLine()
{
    breakLine();
}

void StatusLine::update(double seconds, const std::string& text)
{
    if (m_Terminal) {
        printf("\r\033[K%s", text.c_str());
        m_Drawn = true;
    } else if (seconds >= m_NextPlain) {
        printf("%s\n", text.c_str());
        // A plain line at 3.7 s sets the next to 4, so later ones fall due on whole seconds.
        m_NextPlain = floor(seconds) + 1;
    }
    fflush(stdout);
}

void StatusLine::breakLine()
{
    if (m_Drawn) {
        printf("\n");
        fflush(stdout);
        m_Drawn = false;
    }
}

std::string levelMeter(int peak)
{
    const double dbfs = peak > 0 ? 20 * log10(peak / 32768.0) : -99.9;
    const int width = 30;
    // -60 dBFS and below is an empty bar.
    int filled = static_cast<int>(lrint((dbfs + 60) / 60 * width));
    // Peak 16384 gives 27 marks; silence computes to -20, which must not reach the string's
    // length.
    filled = filled < 0 ? 0 : filled > width ? width : filled;
    char text[64];
    snprintf(text, sizeof text, "%6.1f dBFS |%-*s|", dbfs, width, std::string(filled, '#').c_str());
    return text;
}

}  // namespace kivhost
