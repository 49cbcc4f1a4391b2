// Defines a single global, giving this unit something to compile.
int rv_pch_anchor;
