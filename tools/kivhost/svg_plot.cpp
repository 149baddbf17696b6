/*
 * Turns series of points into a standalone SVG line chart. The data's extremes are widened to
 * round tick steps, and the resulting ranges define the two mappings from data to pixels that
 * grid, curves and markers share. Elements are written in painting order, so the grid lies beneath
 * the frame and the curves.
 */
#include "svg_plot.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace kivhost {

namespace {

const double kWidth = 800, kHeight = 450;
const double kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;

struct Range {
    double low = 0, high = 1;
};

// A round step that gives about five ticks over the range.
double tickStep(const Range& range)
{
    // The range must be wider than zero, since the logarithm below has no finite value otherwise.
    // For 3 to 23, raw is 4 and magnitude 1, so the step is 5.
    const double raw = (range.high - range.low) / 5;
    const double magnitude = pow(10, floor(log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (raw <= factor * magnitude)
            return factor * magnitude;
    }
    return 10 * magnitude;
}

Range rangeOf(const Plot& plot, bool x)
{
    // Inverted infinities let the first point set both ends. With no points they stay inverted,
    // and the check below falls back to 0 to 1.
    Range range{INFINITY, -INFINITY};
    for (const PlotSeries& series : plot.series) {
        for (const auto& point : series.points) {
            const double v = x ? point.first : point.second;
            range.low = std::min(range.low, v);
            range.high = std::max(range.high, v);
        }
    }
    if (!(range.low <= range.high))
        return Range{};
    if (range.high - range.low < 1e-9) {  // a flat line still needs a visible band
        range.low -= 1;
        range.high += 1;
    }
    const double step = tickStep(range);
    // Rounding outwards keeps every point inside the frame: 3 to 23 with step 5 becomes 0 to 25.
    return Range{floor(range.low / step) * step, ceil(range.high / step) * step};
}

std::string escape(const std::string& text)
{
    std::string out;
    // Each input character is replaced once and the output is never rescanned, so the ampersands
    // added here are not escaped again.
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

bool writeSvgPlot(const std::string& path, const Plot& plot, std::string& error)
{
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        error = strerror(errno);
        return false;
    }
    const Range xr = rangeOf(plot, true), yr = rangeOf(plot, false);
    const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
    auto px = [&](double x) { return kLeft + (x - xr.low) / (xr.high - xr.low) * plotW; };
    // SVG's y grows downwards, hence the subtraction: yr.low lands at 400, the frame's bottom, and
    // yr.high at 40. Neither mapping divides by zero because rangeOf widens flat data.
    auto py = [&](double y) { return kTop + plotH - (y - yr.low) / (yr.high - yr.low) * plotH; };

    fprintf(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "font-family=\"sans-serif\" font-size=\"12\">\n", kWidth, kHeight);
    fprintf(file, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    fprintf(file, "<text x=\"%.0f\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">%s</text>\n", kWidth / 2,
            escape(plot.title).c_str());

    const double xs = tickStep(xr), ys = tickStep(yr);
    // The half step of slack keeps the last tick when repeated addition drifts slightly past the
    // upper end.
    for (double x = xr.low; x <= xr.high + xs / 2; x += xs) {
        fprintf(file, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", px(x), kTop,
                px(x), kTop + plotH);
        fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n", px(x), kTop + plotH + 16,
                x);
    }
    for (double y = yr.low; y <= yr.high + ys / 2; y += ys) {
        fprintf(file, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", kLeft, py(y),
                kLeft + plotW, py(y));
        fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", kLeft - 6, py(y) + 4, y);
    }
    fprintf(file, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
            kLeft, kTop, plotW, plotH);
    fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", kLeft + plotW / 2,
            kHeight - 12, escape(plot.xLabel).c_str());
    fprintf(file, "<text transform=\"translate(18 %.1f) rotate(-90)\" text-anchor=\"middle\">%s</text>\n",
            kTop + plotH / 2, escape(plot.yLabel).c_str());

    double legendY = kTop + 16;
    for (const PlotSeries& series : plot.series) {
        fprintf(file, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"", series.color.c_str());
        for (const auto& point : series.points)
            fprintf(file, "%.1f,%.1f ", px(point.first), py(point.second));
        fprintf(file, "\"/>\n");
        // Markers also make a series of one point visible, as a polyline with a single point draws
        // no line.
        for (const auto& point : series.points)
            fprintf(file, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\" fill=\"%s\"/>\n", px(point.first),
                    py(point.second), series.color.c_str());
        fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s</text>\n", kLeft + 10, legendY,
                series.color.c_str(), escape(series.label).c_str());
        legendY += 16;
    }
    fprintf(file, "</svg>\n");
    // Closing flushes what stdio still buffers, so a full disk may show up only here; errno is
    // read before another call can change it.
    const bool ok = fclose(file) == 0;
    if (!ok)
        error = strerror(errno);
    return ok;
}

}  // namespace kivhost
