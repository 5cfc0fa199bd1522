/*
 * The host's notes, by default on the error stream.
 */
#include "qhst_note.h"

#include <stdio.h>

HostNoteFn g_pfnHostNote = HostNoteToStderr;

void HostNoteToStderr(const char *, const char *pzText)
{
    fprintf(stderr, "qelhost: %s\n", pzText);
}
