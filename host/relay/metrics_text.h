/*
 * The Prometheus text exposition format (version 0.0.4), written into a
 * string: a HELP and a TYPE line for each family, then its samples, one
 * a line, with label values escaped as the format asks (backslash,
 * double quote, newline).
 */
#ifndef QHST_RELAY_METRICS_TEXT_H
#define QHST_RELAY_METRICS_TEXT_H

#include <stdint.h>

#include <string>

/* A sample's labels, as name="value" pairs; a family's samples carry
 * the same names. */
struct MetricLabels {
    const char *apzName[3] = {};
    std::string asValue[3];
    int iCount = 0;
    MetricLabels() = default;
    MetricLabels(const char *pzName, const std::string &sValue) { Add(pzName, sValue); }
    MetricLabels &Add(const char *pzName, const std::string &sValue);
};

class MetricsText {
  public:
    explicit MetricsText(std::string *psOut) : psOut_(psOut) {}
    /* The HELP and TYPE lines (counter, gauge or histogram). */
    void Family(const char *pzName, const char *pzType, const char *pzHelp);
    void Sample(const char *pzName, const MetricLabels &stLabels, uint64_t ulValue);
    void Sample(const char *pzName, const MetricLabels &stLabels, double dValue);
    /* A histogram's buckets (per bucket, not yet summed; the last one
     * +Inf), its _sum and _count. */
    void Histogram(const char *pzName, const MetricLabels &stLabels, const double *pdBounds,
                   const uint64_t *pulBuckets, int iBounds, double dSum);

  private:
    void Head(const char *pzName, const char *pzSuffix, const MetricLabels &stLabels,
              const char *pzLe);
    std::string *psOut_;
};

#endif /* QHST_RELAY_METRICS_TEXT_H */
