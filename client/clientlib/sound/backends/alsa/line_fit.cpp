/*
 * Fits a line from six running sums, so no points are stored; fade() scales all six alike, which
 * keeps the line but lets later points outweigh earlier ones.
 */
#include "line_fit.h"

#include <math.h>

#include <algorithm>

void LineFit::fade(double factor)
{
    sum *= factor;
    sumX *= factor;
    sumXX *= factor;
    sumY *= factor;
    sumXY *= factor;
    sumYY *= factor;
}

void LineFit::add(double x, double y, double weight)
{
    sum += weight;
    sumX += weight * x;
    sumXX += weight * x * x;
    sumY += weight * y;
    sumXY += weight * x * y;
    sumYY += weight * y * y;
}

bool LineFit::line(double least, double* slope, double* slopeError, double* rms) const
{
    if (sum < least)
        return false;
    const double meanX = sumX / sum;
    const double meanY = sumY / sum;
    const double variance = sumXX / sum - meanX * meanX;
    // Points that share one x, or a single point, give no slope.
    if (variance <= 0)
        return false;
    const double covariance = sumXY / sum - meanX * meanY;
    *slope = covariance / variance;
    // Rounding can take an exact line's residual below zero.
    const double residual = std::max(0.0, sumYY / sum - meanY * meanY - *slope * covariance);
    *rms = sqrt(residual);
    *slopeError = sqrt(residual / (sum * variance));
    return true;
}
