/*
 * The text exposition format.
 */
#include "metrics_text.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

void PutEscaped(std::string *psOut, const std::string &sText, bool bQuote)
{
    for (char c : sText) {
        if (c == '\\')
            psOut->append("\\\\");
        else if (c == '\n')
            psOut->append("\\n");
        else if (c == '"' && bQuote)
            psOut->append("\\\"");
        else
            psOut->push_back(c);
    }
}

/* Shortest form that reads back as the same double; +Inf, -Inf, NaN as
 * the format spells them. */
void PutDouble(std::string *psOut, double dValue)
{
    if (isnan(dValue)) {
        psOut->append("NaN");
        return;
    }
    if (isinf(dValue)) {
        psOut->append(dValue > 0 ? "+Inf" : "-Inf");
        return;
    }
    char acNum[40];
    for (int iDigits = 6; iDigits <= 17; ++iDigits) {
        snprintf(acNum, sizeof acNum, "%.*g", iDigits, dValue);
        if (strtod(acNum, nullptr) == dValue)
            break;
    }
    psOut->append(acNum);
}

} // namespace

MetricLabels &MetricLabels::Add(const char *pzName, const std::string &sValue)
{
    if (iCount < 3) {
        apzName[iCount] = pzName;
        asValue[iCount] = sValue;
        ++iCount;
    }
    return *this;
}

void MetricsText::Family(const char *pzName, const char *pzType, const char *pzHelp)
{
    psOut_->append("# HELP ").append(pzName).push_back(' ');
    PutEscaped(psOut_, pzHelp, false);
    psOut_->append("\n# TYPE ").append(pzName).push_back(' ');
    psOut_->append(pzType).push_back('\n');
}

void MetricsText::Head(const char *pzName, const char *pzSuffix, const MetricLabels &stLabels,
                       const char *pzLe)
{
    psOut_->append(pzName).append(pzSuffix);
    if (stLabels.iCount == 0 && pzLe == nullptr) {
        psOut_->push_back(' ');
        return;
    }
    psOut_->push_back('{');
    for (int i = 0; i < stLabels.iCount; ++i) {
        if (i)
            psOut_->push_back(',');
        psOut_->append(stLabels.apzName[i]).append("=\"");
        PutEscaped(psOut_, stLabels.asValue[i], true);
        psOut_->push_back('"');
    }
    if (pzLe)
        psOut_->append(stLabels.iCount ? ",le=\"" : "le=\"").append(pzLe).push_back('"');
    psOut_->append("} ");
}

void MetricsText::Sample(const char *pzName, const MetricLabels &stLabels, uint64_t ulValue)
{
    Head(pzName, "", stLabels, nullptr);
    psOut_->append(std::to_string((unsigned long long)ulValue)).push_back('\n');
}

void MetricsText::Sample(const char *pzName, const MetricLabels &stLabels, double dValue)
{
    Head(pzName, "", stLabels, nullptr);
    PutDouble(psOut_, dValue);
    psOut_->push_back('\n');
}

void MetricsText::Histogram(const char *pzName, const MetricLabels &stLabels, const double *pdBounds,
                            const uint64_t *pulBuckets, int iBounds, double dSum)
{
    uint64_t ulBelow = 0;
    for (int i = 0; i <= iBounds; ++i) {
        ulBelow += pulBuckets[i];
        std::string sLe;
        if (i < iBounds)
            PutDouble(&sLe, pdBounds[i]);
        else
            sLe = "+Inf";
        Head(pzName, "_bucket", stLabels, sLe.c_str());
        psOut_->append(std::to_string((unsigned long long)ulBelow)).push_back('\n');
    }
    Head(pzName, "_sum", stLabels, nullptr);
    PutDouble(psOut_, dSum);
    psOut_->push_back('\n');
    Head(pzName, "_count", stLabels, nullptr);
    psOut_->append(std::to_string((unsigned long long)ulBelow)).push_back('\n');
}
