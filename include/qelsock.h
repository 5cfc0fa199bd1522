/*
 * The host's header of the Native TCP/IP module: the one include a C or a
 * C++ host needs for the three records it shares with the module, the
 * result codes and sizes, and every exported entry point.
 *
 * A host that links the module uses the declarations directly; a host
 * that loads it at run time takes the function types from them, for
 * example decltype(&QSckCnnct) in C++, and looks the undecorated names up
 * with dlsym.  The records' layouts are checked at compile time, so a
 * host built with other settings fails to compile rather than pass the
 * module a record it reads differently.
 */
#ifndef QELSOCK_H
#define QELSOCK_H

#include "qelident.h"
#include "qeltypes.h"
#include "qsck_def.h"
#include "qsck_fun.h"
#include "qsck_str.h"

QEL_IDENT(VersionID_H_qelsock, "@(#)  qelsock.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

/* The file the module is loaded from: its shared-object name, which stays
 * the same for every release with the same first version number. */
#define QSCK_LIBRARY_NAME "libqelsock.so.6"

#endif /* QELSOCK_H */
