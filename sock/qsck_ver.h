/*
 * Master header of the Native TCP/IP module: included first by every source
 * file of the module.
 */
#ifndef QSCK_VER_H
#define QSCK_VER_H

#include "qelcrit.h"
#include "qelident.h"
#include "qelmem.h"
#include "qeltypes.h"

#include "qsck_def.h"
#include "qsck_fun.h"
#include "qsck_str.h"

QEL_IDENT(VersionID_H_qsck_ver,
          "@(#)  qsck_ver.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

/* Protocol name in 16, platform word in 12, version in 4 characters. */
#define QSCK_VERSION_TEXT "Native TCP/IP   WIN32       6.06"

#endif /* QSCK_VER_H */
