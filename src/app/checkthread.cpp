#include "app/checkthread.h"

#include <QUuid>

CheckThread::CheckThread(QObject* parent) : QThread(parent)
{
    tid = QUuid::createUuid().toString(QUuid::Id128);
}

void CheckThread::run()
{
    emit finisedsign(tid);
}
