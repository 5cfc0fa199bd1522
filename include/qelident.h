/*
 * Identification strings for what(1)-style tools.
 *
 * Every header and source file carries one text of the form
 *   @(#)  name.ext     $Revision: N $     $Date:: Mon DD YYYY$
 * held by a file-local pointer.  The pointer is marked used so that the
 * text survives optimisation and can be found in the built library.
 */
#ifndef QELIDENT_H
#define QELIDENT_H

#if defined(__GNUC__)
#define QEL_IDENT_ATTR __attribute__((used))
#else
#define QEL_IDENT_ATTR
#endif

#define QEL_IDENT(name, text) static const char *name QEL_IDENT_ATTR = text

QEL_IDENT(VersionID_H_qelident,
          "@(#)  qelident.h     $Revision: 1.1 $     $Date:: Dec 23 2026$");

#endif /* QELIDENT_H */
