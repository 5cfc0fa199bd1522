/*
 * The lines the host's shared code tells of its own (the accepting
 * pool's), as an event name for machines and a text for people.  By
 * default they go to the error stream as "qelhost: TEXT"; a command with
 * a log of its own (the relay) puts its own writer here before it starts
 * a thread, so that such a line takes the log's form and limits.
 */
#ifndef QHST_NOTE_H
#define QHST_NOTE_H

typedef void (*HostNoteFn)(const char *pzEvent, const char *pzText);

/* Where the notes go; never null. */
extern HostNoteFn g_pfnHostNote;

/* The default: "qelhost: TEXT" and a newline on the error stream. */
void HostNoteToStderr(const char *pzEvent, const char *pzText);

#endif /* QHST_NOTE_H */
