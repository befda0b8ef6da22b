#!/bin/sh
#KZ queue
echo hello
