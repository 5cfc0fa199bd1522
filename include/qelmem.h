/*
 * Memory of the portability runtime.
 */
#ifndef QELMEM_H
#define QELMEM_H

#include "qeltypes.h"

QEL_IDENT(VersionID_H_qelmem,
          "@(#)  qelmem.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a block of at least ulSize bytes, or null when memory is exhausted. */
void *QelMalloc(QELUINT32 ulSize);

/* Returns a block obtained from QelMalloc; null is accepted and ignored. */
void QelFree(void *pvBlock);

#ifdef __cplusplus
}
#endif

#endif /* QELMEM_H */
