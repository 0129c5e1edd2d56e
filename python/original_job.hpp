#pragma once

// The job that measured a dataset, built again from the dataset's job
// information, for recreate_original_job of the dataset classes.

#include "conversions.hpp"

// A new Python job of the DC technique the dataset's job type names, with the
// job information's parameters, meta data and stop conditions (the dataset's
// own objects); None when the type names no DC technique, the parameters are
// missing or of another technique, or a stop condition was left out.
py::object recreateOriginalDcJob(const DcDataset& dataset);

// The same for the impedance techniques, without stop conditions.
py::object recreateOriginalEisJob(const EisDataset& dataset);
