// A line plot written as SVG, so that loopback needs no plotting program.
#ifndef KIVHOST_SVG_PLOT_H
#define KIVHOST_SVG_PLOT_H

#include <string>
#include <utility>
#include <vector>

namespace kivhost {

struct PlotSeries {
    std::string label;
    std::string color;  // an SVG colour, e.g. "#1f77b4"
    std::vector<std::pair<double, double>> points;  // (x, y)
};

struct Plot {
    std::string title;
    std::string xLabel;
    std::string yLabel;
    std::vector<PlotSeries> series;
};

// false with error set when the file cannot be written.
bool writeSvgPlot(const std::string& path, const Plot& plot, std::string& error);

}  // namespace kivhost

#endif
