// The abstract base of the framework's vectors, through which streams route vectors of any element type.
#pragma once

class KzStream;

class GenericVector {
public:
    virtual ~GenericVector() = default;
    virtual int size() const = 0;
    // A plain vector routes nothing and succeeds; Vector<T> overrides this with its wire form.
    virtual int route(KzStream&) { return 1; }
    // Moves this vector's storage into target, which must be a vector of the same type.
    virtual void assign(GenericVector* target) = 0;
};
