// UMBO: the database toolkit's public header. Later layers include this file
// only; it gathers the toolkit's public area headers that stand beside it.
#ifndef UMBO_UMBO_H
#define UMBO_UMBO_H

#endif // UMBO_UMBO_H
