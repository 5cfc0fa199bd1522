/*
 * Fixed-width integer types shared by the host, the module and the
 * portability runtime.  The records exchanged with the host are declared
 * with these so that their layout does not depend on the data model.
 */
#ifndef QELTYPES_H
#define QELTYPES_H

#include <stdint.h>

#include "qelident.h"

QEL_IDENT(VersionID_H_qeltypes,
          "@(#)  qeltypes.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

typedef int8_t QELINT8;
typedef uint8_t QELUINT8;
typedef int16_t QELINT16;
typedef uint16_t QELUINT16;
typedef int32_t QELINT32;
typedef uint32_t QELUINT32;
typedef int64_t QELINT64;
typedef uint64_t QELUINT64;

#endif /* QELTYPES_H */
