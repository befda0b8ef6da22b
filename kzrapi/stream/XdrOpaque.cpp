/*
 * Moves a fixed-length run of bytes and its zero padding through an XDR stream, in the direction
 * that x_op gives.
 */
#include "kzrapi/stream/XdrOpaque.h"

bool_t kz_xdr_opaque(XDR* xdrs, char* data, u_int length) {
    if (length == 0) {
        return TRUE;
    }
    // Length 5 gives 4 - 1 = 3 pad bytes; length 8 gives 4, which the outer mask turns into 0.
    const u_int pad = (4 - (length & 3)) & 3;
    char padding[4] = {0, 0, 0, 0};
    switch (xdrs->x_op) {
        case XDR_DECODE:
            return XDR_GETBYTES(xdrs, data, length) && (pad == 0 || XDR_GETBYTES(xdrs, padding, pad)) ? TRUE
                                                                                                      : FALSE;
        case XDR_ENCODE:
            return XDR_PUTBYTES(xdrs, data, length) && (pad == 0 || XDR_PUTBYTES(xdrs, padding, pad)) ? TRUE
                                                                                                      : FALSE;
        case XDR_FREE:
            return TRUE;
    }
    return FALSE;
}
