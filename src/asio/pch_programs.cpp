// Nothing to compile: this target exists to own the programs' precompiled Asio header.
