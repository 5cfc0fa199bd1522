/*
 * Library entry, start-up and shut-down of the Native TCP/IP module.
 */
#include "qsck_ver.h"

QEL_IDENT(VersionID_CPP_qsckinit,
          "@(#)  qsckinit.cpp     $Revision: 1.1 $     $Date:: Dec 23 2026$");

QSCK_API QELUINT8 QSckInit(QELINT32 hDll, QELUINT32 dwReason, QELINT32 lpReserved)
{
    (void)hDll;
    (void)dwReason;
    (void)lpReserved;
    return 1;
}

QSCK_API QELINT32 QSckStartup(void)
{
    return QelCritSectInit(&MasterSem) == 1 ? QSCK_STARTED : QSCK_NO_TEXT;
}

QSCK_API void QSckShutdown(void)
{
    (void)QelCritSectDestroy(&MasterSem);
}
