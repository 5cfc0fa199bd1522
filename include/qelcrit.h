/*
 * Critical sections of the portability runtime.
 *
 * A section lives in one signed 32-bit word that the caller owns; a word
 * that is zero is a free section, so a section in static storage can be
 * used from load time on.  Creation and destruction take the address of
 * the handle, entering and leaving take the handle itself.
 */
#ifndef QELCRIT_H
#define QELCRIT_H

#include "qeltypes.h"

QEL_IDENT(VersionID_H_qelcrit,
          "@(#)  qelcrit.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

typedef QELINT32 QELCRITSECT;
typedef QELCRITSECT *CRITSECTHANDLE;

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the section designated by *phSect.  Returns 1 on success. */
QELINT32 QelCritSectInit(CRITSECTHANDLE *phSect);

/* Blocks until the calling thread owns the section.  Returns 1. */
QELINT32 QelCritSectEnter(CRITSECTHANDLE hSect);

/* Gives up ownership taken by QelCritSectEnter.  Returns 1. */
QELINT32 QelCritSectLeave(CRITSECTHANDLE hSect);

/* Disposes of the section designated by *phSect.  Returns 1. */
QELINT32 QelCritSectDestroy(CRITSECTHANDLE *phSect);

#ifdef __cplusplus
}
#endif

#endif /* QELCRIT_H */
