// Reading a stored value or record from a stream, the same way everywhere in
// this layer: a source has ended only when it delivers fewer bytes than
// asked. A stream may report TK_ERR_EOF together with a full delivery (the
// toolkit's buffered stream does), and one may deliver part of a request
// without having ended; neither stops a read here.
#ifndef AMBROX_DOM_STREAMREAD_H
#define AMBROX_DOM_STREAMREAD_H

#include "umbo/umbo.h"

// Reads uiLen bytes into pvBuf (null skips them), asking again after short
// deliveries. *puiRead (when given) is the count delivered. 0 when all
// arrived, TK_ERR_EOF when the source ended first (a read that delivers
// nothing without a status also ends it), or the stream's other error.
RCODE ambReadFromStream(IF_IStream *pIStream, void *pvBuf, TKUINT uiLen, TKUINT *puiRead);

#endif // AMBROX_DOM_STREAMREAD_H
