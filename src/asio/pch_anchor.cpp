// Nothing to compile: the targets built from this file exist to own a precompiled Asio header.
