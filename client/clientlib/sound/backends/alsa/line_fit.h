#ifndef ALSA_LINE_FIT_H
#define ALSA_LINE_FIT_H

// Weighted sums of a least-squares line through points (x, y), which can fade so that newer
// points count more.
struct LineFit {
    double sum = 0, sumX = 0, sumXX = 0, sumY = 0, sumXY = 0, sumYY = 0;
    void fade(double factor);
    void add(double x, double y, double weight);
    // The line, once the weights sum to `least`: its slope, the slope's standard error (the
    // weights taken as counts of points) and the points' rms distance from it.
    bool line(double least, double* slope, double* slopeError, double* rms) const;
    // The line of the given slope through the points' mean, at x.
    double at(double x, double slope) const { return sumY / sum + slope * (x - sumX / sum); }
};

#endif
